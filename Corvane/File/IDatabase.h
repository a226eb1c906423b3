#pragma once

#include "Zyn/File/YPath.h"

namespace Corvane
{
namespace File
{
// What the passes ask of the object about the agent database and its
// streams. Never deleted through this interface.
class IDatabase
{
public:
    // The appliance's id recorded for the path; 0 when none.
    virtual unsigned long long GetFileDatabaseId(const Zyn::File::YPath& path) const = 0;
    // True while any backup stream of the object has groups the appliance
    // has not committed.
    virtual bool UncommittedGroupsExist() const = 0;
    // True when the agent database records the item, by its path outside the
    // snapshot, with this job's backup session time.
    virtual bool WasBackedUpThisJob(const Zyn::File::YPath& path) const = 0;

protected:
    ~IDatabase() = default;
};
} // namespace File
} // namespace Corvane
