#pragma once

// Test kinds of backup objects and the factory that registers them, for the
// job tests: the agent has no object kinds of its own below the root yet.

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/JobClock.h"
#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Zyn/IO/YCommand.h"

namespace JobTest
{
// What a test object does besides being an object.
enum Behaviour
{
    VISIBLE,   // an ordinary object
    INVISIBLE, // never visible to the user
    FAILING,   // every begin hook raises 58 "test hook failure"
    WAITING,   // every begin hook waits until the job is cancelled
    ECHO       // answers object and stream commands with result "echo"
};

// One kind: its info's name, ids, flags, restore order and children.
struct Kind
{
    std::string name; // empty: any name selects it
    unsigned int classId;
    unsigned short subClassId;
    Behaviour behaviour;
    unsigned int flags;
    unsigned int restoreOrder;
    std::vector<Kind> children;
};

inline Kind MakeKind(const std::string& name, unsigned int classId, unsigned short subClassId,
                     Behaviour behaviour = VISIBLE, std::vector<Kind> children = {})
{
    return Kind{name, classId, subClassId, behaviour, 0, 15000, std::move(children)};
}

inline const char* ClassNameOf(Behaviour behaviour)
{
    switch (behaviour)
    {
    case VISIBLE:
        return "TestVisible";
    case INVISIBLE:
        return "TestInvisible";
    case FAILING:
        return "TestFailing";
    case WAITING:
        return "TestWaiting";
    case ECHO:
        return "TestEcho";
    }
    return "";
}

class YTestObject : public YObject
{
public:
    YTestObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> info, Behaviour behaviour)
        : YObject(parent, std::move(info))
        , m_behaviour(behaviour)
    {
    }

    bool IsVisibleToUser() const override
    {
        return m_behaviour != INVISIBLE && YObject::IsVisibleToUser();
    }
    void ListingBegin() override
    {
        Hook();
        ++listingBegins;
        YObject::ListingBegin();
    }
    void BackupBegin() override
    {
        Hook();
        ++backupBegins;
    }
    void RestoreBegin() override
    {
        Hook();
        ++restoreBegins;
    }
    void Cancel() override
    {
        ++cancels;
        YObject::Cancel();
    }
    void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                        const boost::shared_ptr<Zyn::IO::YCommand>& request,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply) override
    {
        if (m_behaviour != ECHO)
        {
            YObject::ServiceCommand(firstToken, session, request, reply);
            return;
        }
        reply->SetReplyResult<Zyn::YString>("echo", firstToken + ":" + GetObjectId());
    }
    // Commands through the service come with a later reply.
    void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                        const YDeferredReply::Ptr& deferred,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply) override
    {
        if (m_behaviour != ECHO)
        {
            YObject::ServiceCommand(firstToken, session, deferred, reply);
            return;
        }
        reply->SetReplyResult<Zyn::YString>("echo", firstToken + ":" + GetObjectId());
    }

    std::atomic<int> listingBegins{0};
    std::atomic<int> backupBegins{0};
    std::atomic<int> restoreBegins{0};
    std::atomic<int> cancels{0};
    std::atomic<int> hooksEntered{0};

private:
    void Hook()
    {
        ++hooksEntered;
        if (m_behaviour == FAILING)
            throw Corvane::Jobs::MakeJobError(58, "JobTest", __LINE__, "Hook", "test hook failure");
        if (m_behaviour != WAITING)
            return;
        // Bounded, so that a broken cancellation fails the test instead of
        // hanging it.
        for (int i = 0; i < 10000 && (m_job == nullptr || !m_job->IsCancelled()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Behaviour m_behaviour;
};

// The class factory with the given kinds below the root.
class YTestClassFactory : public YClassFactory
{
public:
    explicit YTestClassFactory(const std::vector<Kind>& kinds)
    {
        // The test's kinds alone below the root, not the agent's own.
        m_rootInfo->m_childInfos.clear();
        for (const Kind& kind : kinds)
            m_rootInfo->m_childInfos.push_back(MakeInfo(kind));
    }

    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        for (Behaviour behaviour : {VISIBLE, INVISIBLE, FAILING, WAITING, ECHO})
            if (info->m_className == ClassNameOf(behaviour))
                return boost::make_shared<YTestObject>(parent, info, behaviour);
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }

private:
    static boost::shared_ptr<YObjectInfo> MakeInfo(const Kind& kind)
    {
        boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
        info->m_name = kind.name;
        info->m_classId = kind.classId;
        info->m_subClassId = static_cast<unsigned char>(kind.subClassId);
        info->m_className = ClassNameOf(kind.behaviour);
        info->m_flags = kind.flags;
        info->m_restoreOrder = kind.restoreOrder;
        for (const Kind& child : kind.children)
            info->m_childInfos.push_back(MakeInfo(child));
        return info;
    }
};

// A settable pair of clocks for the jobs (JobClock.h); seconds of each.
struct TestClock
{
    static std::atomic<unsigned long long>& Wall()
    {
        static std::atomic<unsigned long long> s_wall(1700000000);
        return s_wall;
    }
    static std::atomic<unsigned long long>& Monotonic()
    {
        static std::atomic<unsigned long long> s_monotonic(1000);
        return s_monotonic;
    }
    static Corvane::Jobs::JobClockReading Read()
    {
        Corvane::Jobs::JobClockReading reading;
        reading.wallSeconds = Wall().load();
        reading.monotonic = Zyn::Time::YPrecise(Monotonic().load() * 1000000000ull);
        return reading;
    }
    // Installs the clock for the test's lifetime.
    TestClock() { Corvane::Jobs::SetJobClockForTests(&TestClock::Read); }
    ~TestClock() { Corvane::Jobs::SetJobClockForTests(nullptr); }
    // Moves both clocks on.
    static void Advance(unsigned long long seconds)
    {
        Wall() += seconds;
        Monotonic() += seconds;
    }
};

// A job path of (name, class id, subclass id) components.
struct Part
{
    std::string name;
    unsigned int classId;
    unsigned short subClassId;
};

inline Backup::YJobPath PathOf(const std::vector<Part>& parts)
{
    Backup::YJobPath path;
    for (const Part& part : parts)
        path.AppendComponent(
            Backup::YJobPath::Component(part.name, "", part.classId, part.subClassId));
    return path;
}

// A request of method with the params given as JSON text, and its reply.
struct Command
{
    boost::shared_ptr<Zyn::IO::YCommand> request;
    boost::shared_ptr<Zyn::IO::YCommand> reply;
};

inline Command MakeCommand(const std::string& method, const std::string& paramsJson = "{}")
{
    Command command;
    command.request = Zyn::IO::YCommand::CreateRequest(method);
    command.request->SetCommandId("1");
    command.request->Put("params", Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
                                       Zyn::JSON::YObject(Zyn::YString(paramsJson))));
    command.reply = Zyn::IO::YCommand::CreateReply(command.request, true);
    return command;
}

// The first token of a method, as the command service computes it.
inline Zyn::YString FirstToken(const std::string& method)
{
    return method.substr(0, method.find('_'));
}

// Runs a command on a job as the command service does.
inline Command RunCommand(YJobBase& job, const std::string& method,
                          const std::string& paramsJson = "{}")
{
    Command command = MakeCommand(method, paramsJson);
    job.ServiceCommand(FirstToken(method), nullptr, command.request, command.reply);
    return command;
}

inline std::string ResultText(const Command& command, const std::string& key)
{
    const boost::shared_ptr<Zyn::JSON::YValue>& result = command.reply->FindOpt("result");
    if (!result)
        return "<no result>";
    const boost::shared_ptr<Zyn::JSON::YValue>& member = result->AsObject().FindOpt(key);
    return member ? std::string(member->Stringify(false)) : std::string("<absent>");
}
} // namespace JobTest

#include "Corvane/Core/YJobManager.h"
#include "Zyn/Profile/SystemProfile.h"

namespace JobTest
{
// A "job_create" request with the params given as JSON text.
inline Command CreateRequest(const std::string& paramsJson)
{
    return MakeCommand("job_create", paramsJson);
}

// Creates a job through the manager as a request made inside the agent and
// returns its id.
inline std::string CreateInternal(YJobManager& manager, const YClassFactory& factory,
                                  YObjectLockManager& locks, const std::string& paramsJson)
{
    Command command = CreateRequest(paramsJson);
    manager.CreateJob(factory, locks, nullptr, command.request, command.reply);
    return command.reply->GetReplyResult<Zyn::YString>("job_id");
}
} // namespace JobTest
