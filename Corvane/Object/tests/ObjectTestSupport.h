#pragma once

// A probe kind of backup object over the object base, the factory that
// registers probe kinds, and jobs that hold them, for the object tests.

#include <boost/make_shared.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YJobRestoreBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Core/tests/JobTestSupport.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/ExpectYError.h"

namespace ObjectTest
{
using JobTest::Command;
using JobTest::MakeCommand;
using JobTest::PathOf;

// The base object with a few test hooks.
class YProbeObject : public YObject
{
public:
    YProbeObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> info)
        : YObject(parent, std::move(info))
    {
    }

    YFileAction NextFile(const Zyn::YString& streamId) override
    {
        if (nextFile)
            return nextFile(streamId);
        return YObject::NextFile(streamId);
    }
    YFileAction NextFileWithin(const Zyn::YString& streamId,
                               const Zyn::Time::YDuration& limit) override
    {
        if (nextFile)
            return nextFile(streamId);
        return YObject::NextFileWithin(streamId, limit);
    }
    void SetRebuildState(int state) { m_rebuildState = state; }
    int GetRebuildState() const { return m_rebuildState.load(); }

    std::function<YFileAction(const Zyn::YString&)> nextFile;
};

// One probe kind below the root.
struct ProbeKind
{
    std::string name;
    unsigned int classId;
    unsigned char subClassId;
    unsigned int flags;
    bool recoverable;
};

// The file-systems-like kind (flag 2, recoverable errors) and the
// OS-filter-like kind (flag 8, not recoverable) of the object tests.
inline ProbeKind FilesKind()
{
    return ProbeKind{"Files", 1820, 7, 2, true};
}
inline ProbeKind FiltersKind()
{
    return ProbeKind{"Filters", 1815, 33, 8, false};
}

class YProbeFactory : public YClassFactory
{
public:
    explicit YProbeFactory(const std::vector<ProbeKind>& kinds = {FilesKind(), FiltersKind()})
    {
        // The test's kinds alone below the root, not the agent's own.
        m_rootInfo->m_childInfos.clear();
        for (const ProbeKind& kind : kinds)
        {
            boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
            info->m_name = kind.name;
            info->m_classId = kind.classId;
            info->m_subClassId = kind.subClassId;
            info->m_flags = kind.flags;
            info->m_recoverableErrors = kind.recoverable;
            info->m_className = "Probe";
            m_rootInfo->m_childInfos.push_back(info);
        }
    }

    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "Probe")
            return Own(new YProbeObject(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }
};

enum JobKind
{
    BACKUP,
    RESTORE,
    LISTING
};

// A job of the kind with its root and the probe kinds selected.
struct ProbeJob
{
    ProbeJob(JobKind kind, const std::string& clientId = "c1",
             const std::vector<ProbeKind>& kinds = {FilesKind(), FiltersKind()})
        : factory(kinds)
    {
        switch (kind)
        {
        case BACKUP:
            job.reset(new YJobBackup(factory, locks, clientId, YJobBase::SNAP_MODE_FULL));
            break;
        case RESTORE:
            job.reset(new YJobRestore(factory, locks, clientId));
            break;
        case LISTING:
            job.reset(new YJobListing(factory, locks, clientId));
            break;
        }
        job->SetupRootContainer();
        // A listing job's first selection instantiates all kinds; later ones
        // then select nothing new (58), which changes nothing here.
        for (const ProbeKind& probe : kinds)
            ZynTest::CatchYError([&] {
                job->SetSelection(PathOf({{probe.name, probe.classId, probe.subClassId}}));
            });
    }
    ~ProbeJob()
    {
        if (job && job->GetRootContainer())
            job->GetRootContainer()->Deinitialize();
    }

    // The object of the kind's name.
    boost::shared_ptr<YProbeObject> Object(const std::string& name = "Files") const
    {
        for (const boost::shared_ptr<YObject>& child : job->GetRootContainer()->Iterate(false))
            if (std::string(child->GetName()) == name)
                return boost::dynamic_pointer_cast<YProbeObject>(child);
        return boost::shared_ptr<YProbeObject>();
    }

    // Runs method on the object through the job, the params given as JSON
    // members after "object_id"; a failure is caught and returned.
    ZynTest::CaughtError Run(const std::string& method, const std::string& members = "",
                             Command* out = nullptr, const std::string& name = "Files")
    {
        std::string params = "{\"object_id\":\"" + std::string(Object(name)->GetObjectId()) + "\"";
        if (!members.empty())
            params += "," + members;
        params += "}";
        Command command = MakeCommand(method, params);
        ZynTest::CaughtError error = ZynTest::CatchYError([&] {
            job->ServiceCommand(JobTest::FirstToken(method), nullptr, command.request,
                                command.reply);
        });
        if (out != nullptr)
            *out = command;
        return error;
    }

    YProbeFactory factory;
    YObjectLockManager locks;
    std::unique_ptr<YJobBase> job;
};

// The agent's task layer, once per test program (the periodic tasks and the
// close workers borrow its workers).
class TaskLayerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }
};
} // namespace ObjectTest
