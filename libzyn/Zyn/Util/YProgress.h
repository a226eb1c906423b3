#pragma once

#include <atomic>

namespace Zyn
{
namespace Util
{

// How far a piece of work has come: a done count out of a total, in whatever
// unit the work counts (bytes, items). Both are 0 after construction. Any
// thread may read and update it; the two values are not read as one.
class YProgress
{
public:
    YProgress();
    YProgress(const YProgress& other);
    YProgress& operator=(const YProgress& other);
    virtual ~YProgress();

    void SetProgress(unsigned long long done, unsigned long long total);
    void AddDone(unsigned long long amount);

    unsigned long long GetDone() const;
    unsigned long long GetTotal() const;
    // done / total in whole percent, at most 100; 0 while the total is 0.
    unsigned int GetPercent() const;

private:
    std::atomic<unsigned long long> m_done;
    std::atomic<unsigned long long> m_total;
};

} // namespace Util
} // namespace Zyn
