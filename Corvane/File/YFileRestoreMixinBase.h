#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/function.hpp>

#include "Corvane/Core/YWarning.h"
#include "Corvane/File/IFileRestore.h"
#include "Zyn/Util/YScope.h"

namespace Corvane
{
namespace File
{
// The part of an object's restore that its restore streams share: the
// warning callback and the set of hard-linked files (metadata that lists
// several names) whose restore is under way.
class YFileRestoreMixinBase : public IFileRestore
{
public:
    typedef boost::function<void(YWarning::Code, std::vector<Zyn::YString>)> WarningCallback;

    explicit YFileRestoreMixinBase(WarningCallback warning);
    ~YFileRestoreMixinBase() override;

    // The key of metadata that lists two or more names: the SHA-1 of their
    // file paths, sorted by bytes and joined without a separator, as 40
    // lowercase hexadecimal characters; empty for a single name.
    Zyn::YString GetHardLinkKey(const Backup::File::YMetadataBase& metadata) const;
    // Waits while another restore of the same names is under way, marks this
    // one and returns the scope that ends the mark. Waits in slices of at
    // most a second and raises the stop code (514 job cancelled, 68 task
    // stopped) as a Backup::YFatalError, which ends a stream's batch, once
    // GetRestoreStopCode gives one. No wait for a single name.
    Zyn::Util::YScope
    WaitIfOtherHardlinksAreBeingRestored(const Backup::File::YMetadataBase& metadata);
    bool IsHardLinkKeyHeld(const Zyn::YString& key) const;

protected:
    // Non-zero when waits must end: the job was cancelled or the task
    // stops. 0 (go on) unless a class below says otherwise.
    virtual unsigned int GetRestoreStopCode() const { return 0; }
    void Warn(YWarning::Code code, std::vector<Zyn::YString> params) const;

private:
    void ReleaseKey(const std::string& key);

    WarningCallback m_warning;
    mutable std::mutex m_keysMutex;
    std::condition_variable m_keyRemoved;
    std::unordered_set<std::string> m_keys;
};
} // namespace File
} // namespace Corvane
