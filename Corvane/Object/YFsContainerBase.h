#pragma once

#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Corvane/File/YProtectedPathManager.h"
#include "Corvane/Object/YObject.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace Corvane
{
namespace File
{
class IFileManager;
}
} // namespace Corvane

// The object of the machine's file systems ("File Systems"). Turns the job
// paths selected below it into selection rules and protected paths, lists
// one directory at a time for listing jobs, takes exclusions and includes
// from the options and the system profile, takes every other object's rules
// over as exclusions (the file-system filters) and runs the pre- and
// post-execute scripts. Beside the object's own selections it keeps the
// all-schedules selections, against which the removed-files pass finds what
// is no longer selected. Job-path components below it name file-system
// entries (class 1538 a directory, 1539 any other entry, subclass 0).
class YFsContainerBase : public YObject
{
public:
    typedef Corvane::File::YProtectedPathManager::ProtectedPath ProtectedPath;

    // A backup job whose snapshot type is neither full nor copy raises 86.
    YFsContainerBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YFsContainerBase() override;

    // The whole object (the empty path): the descriptors of
    // GetDescriptorsForAllOfFilesystems. Otherwise the selected entry: a
    // protected path, the whole tree below a directory (or a followable
    // one) and the entry itself in its parent directory.
    void SetSelection(const Backup::YJobPath& path) override;
    // One page of the selected entries of the directory path names, in the
    // directory's order: skip selected entries passed over, then at most
    // limit (tested after each, so 0 gives one). A missing, unreadable or
    // unfollowable directory gives none. 86 outside listing jobs.
    std::vector<Backup::YJobPath::Component>
    Enumerate(const Backup::YJobPath& path, unsigned long skip, unsigned long limit) const override;
    bool IsVisibleToUser() const override;
    void Deinitialize() override;
    // The base's options, then "exclusions" (exclude rules, made case
    // insensitive), "all_schedules_includes" (include rules for the
    // all-schedules selections only) and [debug] test_includes.
    void SetOptions(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                    boost::shared_ptr<Zyn::IO::YCommand>& reply) override;
    void ListingBegin() override;
    // Runs [configuration] preExecuteScript, builds the filters, then the
    // base's begin.
    void BackupBegin() override;
    // Runs [configuration] postExecuteScript, then the base's close. The
    // base's close runs also when the script fails (or is refused), so that
    // the streams and the database are released; the script's error is
    // raised afterwards.
    void BackupClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                     boost::shared_ptr<Zyn::IO::YCommand>& reply) override;
    // The base's AddDescriptor, and the rule into the all-schedules
    // selections.
    void AddDescriptor(const Backup::File::YSelectionPathDescriptor& descriptor) override;
    // At the first pass state, the protected-path pass (state 1); then the
    // base's passes.
    boost::shared_ptr<Corvane::File::IFileManager> GetNextFileManager() override;
    // The all-schedules selections.
    Backup::File::YSelectionManager GetSelectionsForRemoveUnselectedManager() override;

    // Runs [configuration] postExecuteScript.
    void RunPostExecuteScript();
    // The protected-path pass that opens a backup: a copy of the protected
    // paths, checked through the snapshot path transform.
    boost::shared_ptr<Corvane::File::IFileManager> MakeProtectedPathPass() const;

    const Backup::File::YSelectionManager& GetAllSchedulesSelections() const
    {
        return m_allSchedulesSelections;
    }
    std::list<ProtectedPath> GetProtectedPaths() const;

    // The platform's part.
    virtual void BuildFilters(bool backup) = 0;
    virtual bool UseCaseSensitiveDescriptors() const = 0;
    virtual std::vector<Backup::File::YSelectionPathDescriptor>
    GetDescriptorsForAllOfFilesystems() const = 0;
    virtual void UpdateSelectionsForMountPoints() = 0;
    virtual void CheckSelectionValidity(const Zyn::File::YPath& path) = 0;

protected:
    // Runs the command line of [configuration] key, when set: split into
    // the program and its arguments, the program named by an absolute path,
    // started from an argument vector (no shell), waited for without time
    // limit, its output capped and logged line by line. word names the
    // script in the log lines ("pre-execute" or "post-execute").
    void RunScript(const char* key, const char* word);

    Backup::File::YSelectionManager m_allSchedulesSelections;
    std::list<ProtectedPath> m_protectedPaths;
};
