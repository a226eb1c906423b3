// The command service's dispatcher: every request that passed the session's
// admission and the reconnect manager, to the agent tool, a job, or the
// service's own commands; replies given later pass one gate.

#include "Corvane/Core/YServiceCommandManager.h"

#include <mutex>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Corvane/Core/ServiceDetail.h"
#include "Corvane/Core/Unix/YAgentTool.h"
#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YJobManager.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Encryption/CipherJson.h"
#include "Corvane/Encryption/YCertificateSet.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Corvane/Encryption/YTwoWayAuthCertificateLoader.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Convert.h"
#include "zovIzizod/Core/YFatalError.h"

using Zyn::IO::YCommand;
using Zyn::IO::YSession;
using namespace ServiceDetail;

namespace
{
const char kFile[] = "Corvane/Core/YServiceDispatch";

// Builds the error and returns it, so call sites read "throw Fail(...)". The caller passes its own
// __LINE__ and function name, which makes the error point at the throwing place instead of at this
// helper.
Zyn::Exception::YError Fail(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return MakeError(kFile, code, line, function, text);
}

// The reply's closing steps for a reply given later: its short code and its
// log line.
void FinishLaterReply(const YCommand::Ptr&, const YCommand::Ptr& reply)
{
    // A reply given later does not pass the end of RequestHandler, so the short code and the log
    // line are added here. Code 0 means success and leaves "error_code_firmware" out; 467, for
    // example, adds 5, and a code without a mapping adds 1.
    const unsigned int code = reply->GetError().GetCcode();
    if (code != 0)
        reply->SetReplyResult<unsigned int>("error_code_firmware",
                                            YServiceCommandManager::MapQOVError(code));
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager returning reply: "
                << YServiceCommandManager::RedactedText(*reply).c_str());
}

// Between a stage that may take a deferred reply and the completion: the
// completion runs only once the stage has returned without a reply (it took
// the deferred reply); one completed before that is held until then, and
// one made when the stage answered itself (the deferred reply dropped) is
// discarded.
class LaterReplyGate
{
public:
    explicit LaterReplyGate(YDeferredReply::Completion completion)
        : m_completion(std::move(completion))
    {
    }

    // May run on a worker's thread while the stage is still returning on another. What happens
    // depends on the state found under the lock: discard, hold for Decide, or pass on.
    void Complete(const YCommand::Ptr& request, const YCommand::Ptr& reply)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The stage's own reply goes out in this case; passing this one on too would answer
            // the same request twice.
            if (m_state == ANSWERED)
                return;
            if (m_state == UNDECIDED)
            {
                // Example: the stage hands the deferred reply to a worker, which completes it
                // before the stage has returned. The pair is parked here, and Decide(true) sends
                // it a moment later.
                m_request = request;
                m_reply = reply;
                return;
            }
        }
        // Called with the mutex released, so the completion's work does not run under the gate's
        // lock. Reading m_completion needs no lock because it is const.
        m_completion(request, reply);
    }

    // taken: the stage returned no reply. Returns true when the stage's own
    // reply is to be sent.
    bool Decide(bool taken)
    {
        // These locals take the parked pair out of the gate, so that it is sent or released after
        // the lock is let go.
        YCommand::Ptr request;
        YCommand::Ptr reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The state change and the two swaps share one locked section. A concurrent Complete
            // has therefore either parked its reply, which is picked up here, or sees the decision
            // and acts on it itself; no reply is lost or sent twice.
            m_state = taken ? TAKEN : ANSWERED;
            request.swap(m_request);
            reply.swap(m_reply);
        }
        // When the stage answered itself, a parked reply is simply dropped as the locals go out of
        // scope.
        if (taken && reply)
            m_completion(request, reply);
        return !taken;
    }

private:
    // Leaves UNDECIDED once, in Decide, which RequestHandler calls at most once for each gate.
    enum State
    {
        UNDECIDED,
        TAKEN,
        ANSWERED
    };
    const YDeferredReply::Completion m_completion;
    std::mutex m_mutex;
    State m_state = UNDECIDED;
    // The parked request and reply, filled only while the state is UNDECIDED and guarded by the
    // mutex.
    YCommand::Ptr m_request;
    YCommand::Ptr m_reply;
};

// A deferred reply for a stage that may answer later, behind its gate.
struct LaterReply
{
    // Shared between the handler, which decides, and the callback inside the deferred reply, which
    // completes. A stage that keeps the deferred reply thus keeps the gate alive after the handler
    // has returned.
    boost::shared_ptr<LaterReplyGate> gate;
    YDeferredReply::Ptr deferred;
};

// Builds the chain a later reply travels: the deferred reply calls the gate's Complete, and the
// gate calls the reconnect manager's completion, which was given FinishLaterReply for the closing
// steps.
LaterReply MakeLaterReply(YReconnectManager& reconnect, YSession* session,
                          const YCommand::Ptr& request)
{
    LaterReply later;
    later.gate = boost::make_shared<LaterReplyGate>(
        reconnect.MakeDeferredCompletion(session, request, &FinishLaterReply));
    later.deferred = YDeferredReply::Create(
        request, boost::bind(&LaterReplyGate::Complete, later.gate, boost::placeholders::_1,
                             boost::placeholders::_2));
    return later;
}
} // namespace

YCommand::Ptr YServiceCommandManager::HandleAgentToolCommand(const YCommand::Ptr& request,
                                                             const YDeferredReply::Ptr& deferred)
{
    // An empty reply: the tool took the deferred reply and completes it on
    // its own worker.
    return m_agentTool->ServiceCommand(request, deferred);
}

// Picks a branch by the method name and turns any YError raised inside the try into an error
// reply. An empty pointer is returned only after a gate was decided as taken. The method name is
// read before the try, so an error from that read goes to the caller.
YCommand::Ptr YServiceCommandManager::RequestHandler(YSession* session,
                                                     const YCommand::Ptr& request)
{
    const Zyn::YString method = request->Get<Zyn::YString>("method", 15);
    // The part before the first underscore: "job_create" gives "job", "object_id_get" gives
    // "object", and a name without an underscore is kept whole.
    const Zyn::YString word = method.substr(0, method.find('_'));
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager received a request: " << RedactedText(*request).c_str());
    // Made before any branch runs, so that the catch block has a reply to put the error in. If the
    // agent tool raises, the assignment from it does not happen and this reply is still in place.
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    try
    {
        if (m_shuttingDown.load())
        {
            // Thrown instead of returned, so that the catch below turns it into a normal reply
            // with code 515 and short code 7.
            const Backup::YFatalError refusal(
                kCritical, BKPERR_AGENT_SHUTTING_DOWN, Zyn::Exception::EXCEPTION_TYPE_CCODE,
                "Command refused due to agent shutting down", __LINE__, kFile, "RequestHandler");
            ZYN_LOG(kCritical, Prefix(), refusal.GetSummary());
            throw refusal;
        }
        // 11 is the length of "agent_tool_". Other agent methods, such as "agent_ping", do not
        // match and go on to Dispatch.
        if (method.compare(0, 11, "agent_tool_") == 0)
        {
            LaterReply later = MakeLaterReply(*m_reconnectManager, session, request);
            reply = HandleAgentToolCommand(request, later.deferred);
            // The handler lets go of its own reference while the gate is still undecided. A
            // completion set off by that release is held in the gate, and Decide then judges it by
            // whether the tool returned a reply.
            later.deferred.reset();
            if (!later.gate->Decide(!reply))
                return YCommand::Ptr();
        }
        else if ((word == "object" || word == "stream") && method != "object_id_get")
        {
            // A command that waits for a stream answers later, so that no
            // command worker waits for it.
            LaterReply later = MakeLaterReply(*m_reconnectManager, session, request);
            try
            {
                const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
                // The job gets both ways to answer: it fills the prepared reply, or empties it and
                // keeps the deferred one. The test of reply further down tells the two apart.
                m_jobManager->GetJob(jobId)->ServiceObjectCommand(word, session, later.deferred,
                                                                  reply);
            }
            catch (const Zyn::Exception::YError&)
            {
                // The error becomes the answer, so the gate is settled as answered before the
                // outer catch fills the reply. A completion from a job that had already kept the
                // deferred reply is then discarded.
                later.deferred.reset();
                later.gate->Decide(false);
                throw;
            }
            later.deferred.reset();
            if (!later.gate->Decide(!reply))
                return YCommand::Ptr();
        }
        else
            Dispatch(method, word, session, request, reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetReplyError(reply, error, method);
    }
    // Reached only with a reply to be sent now; replies given later are logged by
    // FinishLaterReply.
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager returning reply: " << RedactedText(*reply).c_str());
    return reply;
}

void YServiceCommandManager::SetReplyError(const YCommand::Ptr& reply,
                                           const Zyn::Exception::YError& error,
                                           const Zyn::YString& method)
{
    ZYN_LOG(kCritical, Prefix(), "!!!!!!!!!!!!!!!! Throwing Error to QOV !!!!!!!!!!!!!!!!");
    // The method name comes from the peer, so it passes through Printable before it is written to
    // the log.
    ZYN_LOG(kCritical, Prefix(),
            "Failed to process request: " << Zyn::IO::SessionDetail::Printable(method).c_str()
                                          << " with error: " << error);
    // Only a cancellation is rewritten, because during a shutdown it is the service, not the user,
    // that cancels jobs. The original error text is kept in the new message; other errors raised
    // during a shutdown keep their own code.
    if (m_shuttingDown.load() && error.GetCcode() == BKPERR_JOB_CANCELLED)
    {
        Zyn::YStream original;
        original << error;
        const Zyn::YString info =
            "Job was cancelled due to agent shutdown. Original error was " + Zyn::YString(original);
        reply->SetError(Backup::YFatalError(kCritical, BKPERR_AGENT_SHUTTING_DOWN,
                                            Zyn::Exception::EXCEPTION_TYPE_CCODE, info.c_str(), 0,
                                            nullptr, nullptr));
    }
    else
        reply->SetError(error);
    // Taken from the error now stored in the reply, not from the parameter, so that a rewritten
    // cancellation maps as 515 to 7. An error stored unchanged, such as 21, maps to 4.
    reply->SetReplyResult<unsigned int>("error_code_firmware",
                                        MapQOVError(reply->GetError().GetCcode()));
}

// Compares the full method name against the service's own commands, each of which fills reply and
// returns. What matches none of them goes to the job named by "job_id". Failures are raised, and
// RequestHandler turns them into the error reply.
void YServiceCommandManager::Dispatch(const Zyn::YString& method, const Zyn::YString& word,
                                      YSession* session, const YCommand::Ptr& request,
                                      YCommand::Ptr& reply)
{
    using Corvane::Encryption::Cipher;
    if (method == "agent_ping")
    {
        const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
        const unsigned int challenge = params.Get<unsigned int>("challenge", 15);
        // Unsigned arithmetic: 41 is answered with 42, and the largest value wraps round to 0
        // without undefined behaviour.
        reply->SetReplyResult<unsigned int>("response", challenge + 1U);
        return;
    }
    if (method == "agent_version")
    {
        // The version, architecture and system fields are literals in this code; "aes_ni" and
        // "cert_uuid" below are looked up for each request.
        reply->SetReplyResult<int>("version_major", 6);
        reply->SetReplyResult<int>("version_minor", 6);
        reply->SetReplyResult<int>("version_update", 4);
        reply->SetReplyResult<int>("version_build", 300021);
        reply->SetReplyResult<bool>("debug", false);
        reply->SetReplyResult<const char*>("arch", "x86_64");
        reply->SetReplyResult<const char*>("operating_system", "mac");
        reply->SetReplyResult<bool>("disaster_recovery", false);
        reply->SetReplyResult<bool>("aes_ni", Zyn::Environment::CpuSupportsAesNi());
        // The local reference keeps the certificate set alive while the reply is built, even if
        // the manager lets go of it meanwhile.
        const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set =
            m_encryptionManager->GetCertSet();
        // Without a two-way set the member is left out of the reply instead of being sent empty.
        if (set->twoWay)
            reply->SetReplyResult<Zyn::YString>("cert_uuid",
                                                Corvane::Encryption::GetCertUuid(set->certificate));
        return;
    }
    if (method == "job_create")
    {
        m_jobManager->CreateJob(*m_classFactory, *m_lockManager, session, request, reply);
        return;
    }
    if (method == "job_list")
    {
        Zyn::JSON::YObject jobs;
        // Jobs are keyed by their id in the answer; with no jobs, "jobs" is an empty object.
        for (const auto& entry : m_jobManager->GetJobMap())
        {
            Zyn::JSON::YObject job;
            job.Set<Zyn::YString>("type", YJobBase::JobTypeToString(entry.second->GetType()));
            job.Set<unsigned long long>("last_received_time", entry.second->GetLastReceivedTime());
            jobs.Set<Zyn::JSON::YObject>(entry.second->GetJobId(), std::move(job));
        }
        reply->SetReplyResult<Zyn::JSON::YObject>("jobs", std::move(jobs));
        return;
    }
    if (method == "job_destroy")
    {
        const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
        // Held across the removal, so that the job is destroyed here, once
        // the manager's lock is let go, or by its last running command.
        boost::shared_ptr<YJobBase> job = m_jobManager->GetJob(jobId);
        // Copied out now, because the log lines below need the type after the job pointer has been
        // dropped.
        const Zyn::YString type = YJobBase::JobTypeToString(job->GetType());
        m_jobManager->DestroyJob(jobId);
        // Dropped before the result is set: when this is the last reference, the job's destructor
        // has finished by the time "jobs_destroyed" is stored.
        job.reset();
        reply->SetReplyResult<int>("jobs_destroyed", 1);
        Zyn::YString address;
        unsigned int pid = 0;
        // The address serves only the log line. The job is already removed, so a failure to read
        // it must not turn the reply into an error; the address stays empty instead.
        try
        {
            address = session->GetIo()->GetRemoteAddress();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        // Other session types have no client pid to ask for, and the log then shows 0.
        if (YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(session))
            pid = auth->GetClientPid();
        ZYN_LOG(kCritical, Prefix(),
                "Processed job_destroy for jobId: "
                    << Zyn::IO::SessionDetail::Printable(jobId).c_str()
                    << " (client ip: " << address.c_str() << " client pid: " << pid << ")");
        if (type != "listing")
            ZYN_LOG(kCritical, Prefix(),
                    "---------------- " << type.c_str() << " job destroyed jobId: "
                                        << Zyn::IO::SessionDetail::Printable(jobId).c_str()
                                        << " ----------------");
        return;
    }
    if (method == "encryption_cipher_get")
    {
        reply->SetReplyResult<Cipher>("cipher", m_encryptionManager->GetCipher());
        reply->SetReplyResult<bool>("aes_ni", Zyn::Environment::CpuSupportsAesNi());
        return;
    }
    if (method == "encryption_cipher_set")
    {
        const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
        const Cipher cipher = params.Get<Cipher>("cipher", 15);
        // Read once, because the setting is looked up at each call: the decision below and the
        // "disaster_recovery" member then agree.
        const bool recovery = IsInDisasterRecoveryMode();
        bool restart = false;
        // Asking for the cipher already in use, or asking in recovery mode, leaves the listener
        // alone and reports "socket_restart" as false.
        if (!recovery && m_encryptionManager->GetCipher() != cipher)
        {
            // Raises when the new cipher cannot be listened with, and the two results below are
            // then not set.
            RestartListener(cipher);
            restart = true;
        }
        reply->SetReplyResult<bool>("socket_restart", restart);
        reply->SetReplyResult<bool>("disaster_recovery", recovery);
        return;
    }
    if (method == "encryption_pull" || method == "encryption_push")
    {
        // All the refusals come before the branches, so neither a key is read nor a file written
        // for a request that is turned away.
        if (IsInDisasterRecoveryMode())
            throw Fail(Zyn::ZYNERR_CYPHER_FAILURE, __LINE__, "RequestHandler",
                       "Currently in DR/BMR mode refusing cluster commands");
        // The private key never travels in clear: the listener and the
        // connection carrying the request must both be TLS (a plain
        // connection accepted before a cipher change stays plain).
        bool tls = m_encryptionManager->GetCipher() != Corvane::Encryption::NONE;
        if (tls)
        {
            // A session of another type counts as not TLS, so the request is refused when the kind
            // of connection cannot be established.
            YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(session);
            tls = auth && auth->IsSsl();
        }
        if (!tls)
            throw Fail(Zyn::ZYNERR_CYPHER_FAILURE, __LINE__, "RequestHandler",
                       "This session is not using SSL/TLS refusing command");
        if (Zyn::Profile::OpenSystem()->Get<bool>("configuration", "disableCertFetchPush", false))
            throw Fail(Zyn::ZYNERR_ILLEGAL_ADDRESS, __LINE__, "RequestHandler",
                       "disableCertFetchPush is enabled in configuration");
        if (method == "encryption_pull")
        {
            // Loads from the configuration directory for this request instead of answering from
            // the set the encryption manager holds.
            Corvane::Encryption::YTwoWayAuthCertificateLoader loader(
                Zyn::File::GetPathMap(kConfigDirectoryId));
            const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set = loader.Load();
            // The log text of a reply replaces members whose names end in "_pk". Renaming this
            // member without that ending would put the private key in the log.
            reply->SetReplyResult<Zyn::YString>("agent_pk",
                                                Zyn::Util::FromData<Zyn::YString>(set->privateKey));
            reply->SetReplyResult<Zyn::YString>(
                "agent_cert", Zyn::Util::FromData<Zyn::YString>(set->certificate));
            reply->SetReplyResult<Zyn::YString>(
                "qov_cert", Zyn::Util::FromData<Zyn::YString>(set->trustedCertificate));
            return;
        }
        // Copies the text into a buffer of exactly its size; an empty text gives a zero-length
        // buffer and skips the copy.
        auto bytes = [](const Zyn::YString& text) {
            Corvane::Encryption::PemBuffer buffer(text.size());
            if (!text.empty())
                buffer.Copy(0, text.data(), text.size());
            return buffer;
        };
        // All three parameters are read before anything is saved, so a failure to read one of them
        // leaves the stored files as they were.
        const Zyn::YString certificate = request->GetRequestParam<Zyn::YString>("agent_cert");
        const Zyn::YString key = request->GetRequestParam<Zyn::YString>("agent_pk");
        const Zyn::YString trusted = request->GetRequestParam<Zyn::YString>("qov_cert");
        // Must come before the restart, which builds its TLS context from the encryption manager.
        // If saving raises, the cipher and the listener stay unchanged.
        m_encryptionManager->SaveTwoWayAuthFiles(bytes(certificate), bytes(key), bytes(trusted));
        reply->SetReplyResult<const char*>("result",
                                           "successful push and load of encryption files");
        // A push sets this cipher whichever TLS cipher was in use before. An error raised here
        // ends up in the reply, while the files stay saved.
        RestartListener(Corvane::Encryption::ECDHE_AES128);
        return;
    }
    // Everything not handled above belongs to a job, including "object_id_get", which
    // RequestHandler keeps away from the deferred path.
    const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
    const boost::shared_ptr<YJobBase> job = m_jobManager->GetJob(jobId);
    // The job is told only the word before the first underscore and finds the full method in the
    // request. The local pointer keeps the job alive until the command ends, even if another
    // request destroys it meanwhile.
    job->ServiceCommand(word, session, request, reply);
}
