/*
 * Keeps a done and a total count in two separate atomics and derives a percentage from them.
 */
#include "Zyn/Util/YProgress.h"

namespace Zyn
{
namespace Util
{

YProgress::YProgress()
    : m_done(0)
    , m_total(0)
{
}

YProgress::YProgress(const YProgress& other)
    : m_done(other.m_done.load())
    , m_total(other.m_total.load())
{
}

YProgress& YProgress::operator=(const YProgress& other)
{
    m_done.store(other.m_done.load());
    m_total.store(other.m_total.load());
    return *this;
}

YProgress::~YProgress() = default;

void YProgress::SetProgress(unsigned long long done, unsigned long long total)
{
    // A reader between the two stores pairs the new total with the old done: going from 50 of 100
    // to 0 of 200 can show 25 percent for a moment.
    m_total.store(total);
    m_done.store(done);
}

void YProgress::AddDone(unsigned long long amount)
{
    m_done.fetch_add(amount);
}

unsigned long long YProgress::GetDone() const
{
    return m_done.load();
}

unsigned long long YProgress::GetTotal() const
{
    return m_total.load();
}

unsigned int YProgress::GetPercent() const
{
    // Loaded once, so the value tested against 0 is also the one divided by.
    const unsigned long long total = m_total.load();
    if (total == 0)
        return 0;
    const unsigned long long done = m_done.load();
    // AddDone has no upper limit, so done can pass total.
    if (done >= total)
        return 100;
    // Without overflow for totals near the top of the range.
    return static_cast<unsigned int>(static_cast<long double>(done) * 100 / total);
}

} // namespace Util
} // namespace Zyn
