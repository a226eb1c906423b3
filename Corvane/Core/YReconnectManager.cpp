#include "Corvane/Core/YReconnectManager.h"

#include <exception>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Corvane/Core/YAuthConnectionSession.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/Numbers.h"

using Zyn::IO::YCommand;
using Zyn::IO::YSession;
using Zyn::Thread::YMutex;

namespace
{
const char kFile[] = "Corvane/Core/YReconnectManager";
const unsigned int kCritical = 510;
const unsigned int BKPERR_STALE_COMMAND_ID_REFUSED = 519;

// A request waiting for its record: it holds its session until it has run.
struct Pending
{
    boost::shared_ptr<YSession> session;
    YCommand::Ptr request;
    bool attach;
};

// One registered session id.
struct ReconnectInfo
{
    // A command or attach of this id runs, or its reply is awaited.
    bool busy = false;
    // The command whose reply is awaited.
    YCommand::Ptr running;
    bool lastCommandInitialized = false;
    // Set while requests wait in the queue; the purge skips the record.
    std::atomic<bool> doNotRemove{false};
    unsigned long long lastCommandId = 0;
    YCommand::Ptr lastCommandReply;
    Zyn::Time::YPrecise lastTouched;
    unsigned int clientPid = 0;
    boost::weak_ptr<YSession> boundSession;
    std::deque<Pending> queue;
};
typedef boost::shared_ptr<ReconnectInfo> InfoPtr;

// Peer text (methods, ids) for a log line, control characters escaped.
std::string Printable(const Zyn::YString& text)
{
    return Zyn::IO::SessionDetail::Printable(text);
}

Zyn::YString Prefix()
{
    return Zyn::Log::GetLogPrefix<Zyn::YString>("YReconnectManager");
}

Zyn::Exception::YError Fail(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, code, line,
                                      kFile, function, text);
}

YCommand::Ptr ErrorReply(const YCommand::Ptr& request, const Zyn::Exception::YError& error)
{
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetError(error);
    return reply;
}

void SetClientPid(YSession* session, unsigned int pid)
{
    if (YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(session))
        auth->SetClientPid(pid);
}

Zyn::YString Address(const void* object)
{
    return "0x" + Zyn::Util::NumberToString<unsigned long long>(
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)), true);
}
} // namespace

struct YReconnectManager::Core
{
    mutable YMutex lock;
    ApplicationHandler handler;
    std::map<Zyn::YString, InfoPtr> records;
    // Set by the destructor: nothing is queued, run or stored any more.
    bool closed = false;
    // The tasks running queued requests.
    Zyn::Thread::YTaskScope tasks;
    // Completions of later replies in progress.
    unsigned int completing = 0;
    // Commands short enough to run on the thread that hands them over.
    YReconnectManager::InlineFilter runsInline;
};

namespace
{
typedef YReconnectManager::Core Core;

void StartNext(const boost::shared_ptr<Core>& core, const InfoPtr& info);

// Lock held.
void DumpMap(const Core& core)
{
    if (core.records.empty())
    {
        ZYN_LOG(kCritical, Prefix(), "m_sessionIdToReconnectInfo map is empty");
        return;
    }
    ZYN_LOG(kCritical, Prefix(), "m_sessionIdToReconnectInfo contains: ");
    for (const auto& entry : core.records)
    {
        const InfoPtr& info = entry.second;
        if (!info)
        {
            ZYN_LOG(kCritical, Prefix(), Printable(entry.first).c_str() << "-> (empty)");
            continue;
        }
        ZYN_LOG(kCritical, Prefix(),
                Printable(entry.first).c_str()
                    << "->"
                    << " clientPid: " << info->clientPid
                    << " lastCommandId: " << info->lastCommandId << " lastCommandInitialized: "
                    << (info->lastCommandInitialized ? 1 : 0) << " lastCommandReply method: "
                    << Printable(info->lastCommandReply ? info->lastCommandReply->GetMethod()
                                                        : Zyn::YString())
                           .c_str()
                    << " lastTouched: " << info->lastTouched << " sessionIsConnected: "
                    << (YReconnectManager::SessionIsConnected(info->boundSession) ? 1 : 0));
    }
}

// The record of the id; 66 after the map's dump without one. Lock held.
InfoPtr FindRecord(const Core& core, const Zyn::YString& id, const Zyn::YString& debugWhence)
{
    const auto found = core.records.find(id);
    if (found == core.records.end())
    {
        ZYN_LOG(kCritical, Prefix(),
                "No reconnect info exists for session id "
                    << Printable(id).c_str() << " debugInfo: " << Printable(debugWhence).c_str());
        DumpMap(core);
        throw Fail(Zyn::ZYNERR_NOT_FOUND, __LINE__, "GetReconnectInfo",
                   "No reconnect info exists for session id " + id);
    }
    ZYN_LOG(kCritical, Prefix(),
            "Found reconnect info for session id: " << Printable(id).c_str() << " debugWhence: "
                                                    << Printable(debugWhence).c_str());
    return found->second;
}

// The command id as a number; 0 for text that is none.
unsigned long long CommandIdOf(const YCommand::Ptr& request)
{
    try
    {
        return Zyn::Util::StringToNumber<unsigned long long>(request->GetCommandId(), false, false);
    }
    catch (const Zyn::Exception::YError&)
    {
        return 0;
    }
}

// Queues the request behind the record's running command. A request whose
// task was cancelled before it was queued is dropped at once; one cancelled
// later is dropped by the cancel's hook. Lock held.
void Enqueue(const InfoPtr& info, YSession* session, const YCommand::Ptr& request, bool attach,
             bool held = true)
{
    if (held)
        ZYN_LOG(kCritical, Prefix(),
                "ReconnectInfo lock is currently held, rewinding and will Lock() on ri");
    // A command goes before the queued commands with a greater id (a
    // session whose requests are handed over as parallel tasks can bring
    // them out of their order on the wire), never before an attach.
    std::deque<Pending>& queue = info->queue;
    auto position = queue.end();
    if (!attach)
    {
        const unsigned long long id = CommandIdOf(request);
        while (position != queue.begin())
        {
            const Pending& before = *(position - 1);
            if (before.attach || CommandIdOf(before.request) <= id)
                break;
            --position;
        }
    }
    position = queue.insert(position, Pending{session->GetThisPtr(), request, attach});
    if (Zyn::Thread::IsTerminated())
        queue.erase(position);
    info->doNotRemove = !queue.empty();
}

// The record is free again; its next queued request starts. Lock held.
void Release(const boost::shared_ptr<Core>& core, const InfoPtr& info)
{
    info->busy = false;
    info->running.reset();
    StartNext(core, info);
}

// Stores reply as the record's last reply when the record still waits for
// request's, and frees the record. Lock held.
void Store(const boost::shared_ptr<Core>& core, const InfoPtr& info, const YCommand::Ptr& request,
           const YCommand::Ptr& reply)
{
    if (!info->busy || info->running != request)
        return;
    info->lastCommandReply = reply;
    reply->GetData();
    info->lastCommandInitialized = true;
    info->lastTouched = Zyn::Time::YPrecise::Now();
    Release(core, info);
}

// Steps 7 to 13 of an attach; the record is busy with it and freed at the end.
YCommand::Ptr RunAttach(const boost::shared_ptr<Core>& core, const InfoPtr& info, YSession* session,
                        const YCommand::Ptr& request)
{
    const YMutex::YLock lock = core->lock.Lock();
    try
    {
        const Zyn::YString target = request->GetRequestParam<Zyn::YString>("reconnect_session_id");
        const unsigned int pid = request->GetRequestParam<unsigned int>("pid");
        if (info->clientPid != pid)
            throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "ReconnectSessionAttach",
                       "Reconnect pid check failed.  pid from request is " +
                           Zyn::Util::NumberToString<unsigned int>(pid) + " stored pid is " +
                           Zyn::Util::NumberToString<unsigned int>(info->clientPid));
        if (!session->IsConnected())
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Reconnect session is no longer connected after GetReconnectInfo() wait "
                    "session id: "
                        << Printable(session->GetSessionId()).c_str());
            throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "ReconnectSessionAttach",
                       "Reconnect session IsConnected check failed.  pid from request is " +
                           Zyn::Util::NumberToString<unsigned int>(pid));
        }
        info->boundSession = session->GetThisPtr();
        info->lastTouched = Zyn::Time::YPrecise::Now();
        session->SetSessionId(target);
        SetClientPid(session, info->clientPid);
        ZYN_LOG(kCritical, Prefix(),
                "Successfully reconnected.  Session id changed to "
                    << Printable(target).c_str() << " client pid: " << info->clientPid);
    }
    catch (...)
    {
        Release(core, info);
        throw;
    }
    Release(core, info);
    return YCommand::CreateReply(request, true);
}

// Decides and runs a command; the record is busy with it. The reply is
// stored and the record freed, unless the handler gives the reply later.
// The record's previous reply is handed to retired: a batch of pieces is a
// large tree whose release is left to the caller, after the reply has gone
// and outside the lock every session's commands pass through.
YCommand::Ptr RunCommand(const boost::shared_ptr<Core>& core, const InfoPtr& info,
                         YSession* session, const YCommand::Ptr& request, YCommand::Ptr& retired)
{
    {
        const YMutex::YLock lock = core->lock.Lock();
        try
        {
            const boost::shared_ptr<YSession> bound = info->boundSession.lock();
            if (bound && bound.get() != session)
                throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "HandleApplicationCommand",
                           "Incorrect session (" + Address(session) + ") using session id " +
                               session->GetSessionId() +
                               "the session bound to this session id is " + Address(bound.get()) +
                               " " +
                               (bound->IsConnected() ? " Bound session is connected"
                                                     : " Bound session is not connected"));
            info->lastTouched = Zyn::Time::YPrecise::Now();
            const Zyn::YString idText = request->GetCommandId();
            const unsigned long long id =
                Zyn::Util::StringToNumber<unsigned long long>(idText, false, false);
            if (info->lastCommandInitialized && id == info->lastCommandId)
            {
                ZYN_LOG(kCritical, Prefix(),
                        "Previous command was replayed. commandId: "
                            << id << " method: " << Printable(request->GetMethod()).c_str());
                if (!info->lastCommandReply)
                    throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "HandleApplicationCommand",
                               "lastCommandReply not set");
                info->lastTouched = Zyn::Time::YPrecise::Now();
                const YCommand::Ptr reply = info->lastCommandReply;
                Release(core, info);
                return reply;
            }
            if (info->lastCommandInitialized && id < info->lastCommandId)
                throw Fail(BKPERR_STALE_COMMAND_ID_REFUSED, __LINE__, "HandleApplicationCommand",
                           "Request's command id (" + idText + ") " +
                               "is less than this reconnect session's last command id (" +
                               Zyn::Util::NumberToString<unsigned long long>(info->lastCommandId) +
                               ")");
            if (info->lastCommandInitialized && id > info->lastCommandId + 1)
                ZYN_LOG(kCritical, Prefix(),
                        "Request's command id ("
                            << Printable(idText).c_str()
                            << ") is more than one greater than this reconnect session's last "
                               "command id ("
                            << info->lastCommandId << ")");
            retired = std::move(info->lastCommandReply);
            info->lastCommandId = id;
        }
        catch (...)
        {
            Release(core, info);
            throw;
        }
    }

    YCommand::Ptr reply;
    try
    {
        reply = core->handler(session, request);
    }
    catch (const Zyn::Exception::YError& error)
    {
        reply = ErrorReply(request, error);
    }
    catch (const std::exception& error)
    {
        reply = ErrorReply(request,
                           Zyn::Exception::MakeYError(error, kCritical, __LINE__, kFile,
                                                      "HandleApplicationCommand", Zyn::YString()));
    }
    if (!reply)
        return reply;
    // Gathered here rather than under the lock, where Store finds it done.
    reply->GetData();
    const YMutex::YLock lock = core->lock.Lock();
    Store(core, info, request, reply);
    return reply;
}

// The task's hold on its request ends with the run: the task object itself
// may be let go later, on a worker, after the service has gone.
void RunQueued(const boost::weak_ptr<Core>& weakCore, const InfoPtr& info,
               const boost::shared_ptr<Pending>& held)
{
    Pending pending{boost::shared_ptr<YSession>(), YCommand::Ptr(), false};
    std::swap(pending, *held);
    const boost::shared_ptr<Core> core = weakCore.lock();
    if (!core)
        return;
    // Released last, once the reply is on its way.
    YCommand::Ptr retired;
    YCommand::Ptr reply;
    try
    {
        reply = pending.attach
                    ? RunAttach(core, info, pending.session.get(), pending.request)
                    : RunCommand(core, info, pending.session.get(), pending.request, retired);
    }
    catch (const Zyn::Exception::YError& error)
    {
        reply = ErrorReply(pending.request, error);
    }
    if (!reply)
        return;
    try
    {
        pending.session->ProcessReplyAsync(reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Prefix(),
                "Reply to " << Printable(pending.request->GetMethod()).c_str()
                            << " not sent: " << error);
    }
}

// Lock held.
void StartNext(const boost::shared_ptr<Core>& core, const InfoPtr& info)
{
    while (!info->busy && !info->queue.empty())
    {
        if (core->closed)
        {
            info->queue.clear();
            break;
        }
        const boost::shared_ptr<Pending> held = boost::make_shared<Pending>(info->queue.front());
        const Pending& pending = *held;
        info->queue.pop_front();
        info->busy = true;
        info->running = pending.request;
        const boost::weak_ptr<Core> weak(core);
        try
        {
            core->tasks.Add(Zyn::Thread::GetGlobalTaskManager()->Submit(
                "Session reply handler", [weak, info, held]() { RunQueued(weak, info, held); },
                Zyn::Thread::YTask::Param()));
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Queued " << Printable(pending.request->GetMethod()).c_str()
                              << " could not run: " << error);
            info->busy = false;
            info->running.reset();
        }
    }
    info->doNotRemove = !info->queue.empty();
}

YCommand::Ptr ReconnectSessionNew(const boost::shared_ptr<Core>& core, YSession* session,
                                  const YCommand::Ptr& request)
{
    const YMutex::YLock lock = core->lock.Lock();
    const unsigned int pid = request->GetRequestParam<unsigned int>("pid");
    const Zyn::YString id = session->GetSessionId();
    ZYN_LOG(kCritical, Prefix(),
            "Received reconnect_session_new for session:" << Printable(id).c_str()
                                                          << " clientPid: " << pid);
    SetClientPid(session, pid);
    if (core->records.count(id) != 0)
        throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "CreateReconnectInfo",
                   "Reconnect info already exists for session id " + id);
    const InfoPtr info = boost::make_shared<ReconnectInfo>();
    info->boundSession = session->GetThisPtr();
    info->clientPid = pid;
    info->lastTouched = Zyn::Time::YPrecise::Now();
    core->records[id] = info;
    ZYN_LOG(kCritical, Prefix(), "Creating reconnect info for session: " << Printable(id).c_str());
    return YCommand::CreateReply(request, true);
}

YCommand::Ptr ReconnectSessionAttach(const boost::shared_ptr<Core>& core, YSession* session,
                                     const YCommand::Ptr& request)
{
    InfoPtr info;
    {
        const YMutex::YLock lock = core->lock.Lock();
        const Zyn::YString target = request->GetRequestParam<Zyn::YString>("reconnect_session_id");
        if (target.empty())
            throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "ReconnectSessionAttach",
                       "A non-empty reconnect_session_id must be provided");
        const unsigned int pid = request->GetRequestParam<unsigned int>("pid");
        ZYN_LOG(kCritical, Prefix(),
                "Received reconnect_session_attach on session id: "
                    << Printable(session->GetSessionId()).c_str() << " pidFromRequest: " << pid);
        ZYN_LOG(kCritical, Prefix(),
                "Attempting to reconnect and change session id to " << Printable(target).c_str());
        info = FindRecord(*core, target, "ReconnectSessionAttach");
        if (info->busy || !info->queue.empty())
        {
            Enqueue(info, session, request, true);
            return YCommand::Ptr();
        }
        info->busy = true;
        info->running = request;
    }
    return RunAttach(core, info, session, request);
}

YCommand::Ptr HandleApplicationCommand(const boost::shared_ptr<Core>& core, YSession* session,
                                       const YCommand::Ptr& request)
{
    // Reached in the order of the wire (the service's sessions hand their
    // requests over inline): the command takes its place on its record here
    // and runs as a task of its own, so that a later command of the session
    // can never overtake it on the way.
    InfoPtr info;
    {
        const YMutex::YLock lock = core->lock.Lock();
        info = FindRecord(*core, session->GetSessionId(), request->GetMethod());
        const bool waiting = info->busy || !info->queue.empty();
        if (waiting || !core->runsInline || !core->runsInline(*request))
        {
            Enqueue(info, session, request, false, waiting);
            StartNext(core, info);
            return YCommand::Ptr();
        }
        info->busy = true;
        info->running = request;
    }
    // A short command whose record is idle runs here, on the thread that
    // read it: nothing can come before it, and the reply leaves without a
    // hand-off to a task and back.
    YCommand::Ptr retired;
    try
    {
        return RunCommand(core, info, session, request, retired);
    }
    catch (const Zyn::Exception::YError& error)
    {
        return ErrorReply(request, error);
    }
}

void CompleteDeferred(const boost::weak_ptr<Core>& weakCore, const Zyn::YString& key,
                      const boost::weak_ptr<YSession>& weakSession,
                      const YReconnectManager::ReplyFinisher& finish, const YCommand::Ptr& request,
                      const YCommand::Ptr& reply)
{
    const boost::shared_ptr<Core> core = weakCore.lock();
    if (!core)
        return;
    {
        const YMutex::YLock lock = core->lock.Lock();
        if (core->closed)
            return;
        ++core->completing;
    }
    struct Done
    {
        Core& core;
        ~Done()
        {
            const YMutex::YLock lock = core.lock.Lock();
            --core.completing;
        }
    } done{*core};
    if (finish)
    {
        try
        {
            finish(request, reply);
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kCritical, Prefix(), "Finishing a later reply failed: " << error);
        }
    }
    // Sent before it is stored: the record's next command, which starts when
    // it is, answers after it.
    const boost::shared_ptr<YSession> session = weakSession.lock();
    if (session)
    {
        try
        {
            session->ProcessReplyAsync(reply);
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Reply to " << Printable(request->GetMethod()).c_str()
                                << " not sent: " << error);
        }
    }
    {
        const YMutex::YLock lock = core->lock.Lock();
        // The key is the session id when the command started; a session that
        // attached elsewhere since has another id, so look further.
        const auto found = core->records.find(key);
        if (found != core->records.end() && found->second->running == request)
            Store(core, found->second, request, reply);
        else
            for (const auto& entry : core->records)
                if (entry.second->running == request)
                {
                    Store(core, entry.second, request, reply);
                    break;
                }
    }
}
} // namespace

YReconnectManager::YReconnectManager(ApplicationHandler applicationHandler)
    : m_core(boost::make_shared<Core>())
{
    m_core->handler = std::move(applicationHandler);
}

YReconnectManager::~YReconnectManager()
{
    {
        const YMutex::YLock lock = m_core->lock.Lock();
        m_core->closed = true;
        for (auto& entry : m_core->records)
            entry.second->queue.clear();
    }
    m_core->tasks.Cancel();
    m_core->tasks.Join(false);
    for (;;)
    {
        {
            const YMutex::YLock lock = m_core->lock.Lock();
            if (m_core->completing == 0)
            {
                m_core->records.clear();
                break;
            }
        }
        Zyn::Thread::Sleep(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 1));
    }
}

YCommand::Ptr YReconnectManager::RequestHandler(YSession* session, const YCommand::Ptr& request)
{
    const Zyn::YString method = request->GetMethod();
    if (method == "reconnect_session_new")
        return ReconnectSessionNew(m_core, session, request);
    if (method == "reconnect_session_attach")
        return ReconnectSessionAttach(m_core, session, request);
    return HandleApplicationCommand(m_core, session, request);
}

void YReconnectManager::SetInlineFilter(InlineFilter filter)
{
    const YMutex::YLock lock = m_core->lock.Lock();
    m_core->runsInline = std::move(filter);
}

bool YReconnectManager::CancelQueued(YSession* session, const Zyn::YString& commandId)
{
    const YMutex::YLock lock = m_core->lock.Lock();
    for (auto& entry : m_core->records)
    {
        std::deque<Pending>& queue = entry.second->queue;
        for (auto it = queue.begin(); it != queue.end(); ++it)
        {
            if (it->session.get() != session || it->request->GetCommandId() != commandId)
                continue;
            ZYN_LOG(kCritical, Prefix(),
                    "Dropping cancelled " << Printable(it->request->GetMethod()).c_str()
                                          << " command id " << Printable(commandId).c_str()
                                          << " queued on session id "
                                          << Printable(entry.first).c_str());
            queue.erase(it);
            entry.second->doNotRemove = !queue.empty();
            return true;
        }
    }
    return false;
}

YDeferredReply::Completion YReconnectManager::MakeDeferredCompletion(YSession* session,
                                                                     const YCommand::Ptr&,
                                                                     ReplyFinisher finish)
{
    const Zyn::YString key = session ? session->GetSessionId() : Zyn::YString();
    boost::weak_ptr<YSession> weakSession;
    if (session)
        weakSession = session->GetThisPtr();
    return boost::bind(&CompleteDeferred, boost::weak_ptr<Core>(m_core), key, weakSession,
                       std::move(finish), boost::placeholders::_1, boost::placeholders::_2);
}

void YReconnectManager::CancelCommands()
{
    m_core->tasks.Cancel();
    m_core->tasks.Join(false);
}

void YReconnectManager::PurgeReconnectInfoOlderThan(const Zyn::Time::YPrecise& cutoff)
{
    const YMutex::YLock lock = m_core->lock.Lock();
    for (auto it = m_core->records.begin(); it != m_core->records.end();)
    {
        const InfoPtr& info = it->second;
        if (info->doNotRemove)
        {
            ZYN_LOG(kCritical, Prefix(),
                    "PurgeReconnectInfoOlderThan do not remove flag is set for session id: "
                        << Printable(it->first).c_str() << " skipping");
            ++it;
            continue;
        }
        if (!info->busy && info->lastTouched < cutoff && !SessionIsConnected(info->boundSession))
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Purging reconnect info for session: " << Printable(it->first).c_str());
            it = m_core->records.erase(it);
            continue;
        }
        ++it;
    }
}

bool YReconnectManager::SessionIsConnected(const boost::weak_ptr<YSession>& session)
{
    const boost::shared_ptr<YSession> strong = session.lock();
    return strong && strong->IsConnected();
}

unsigned int YReconnectManager::GetRecordCount() const
{
    const YMutex::YLock lock = m_core->lock.Lock();
    return static_cast<unsigned int>(m_core->records.size());
}
