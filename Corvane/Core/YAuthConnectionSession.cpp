/*
 * Gates the commands of one accepted connection by how far the peer has proved itself. Allocate
 * resets the state and tightens the frame limits before reading starts. A request then enters
 * AuthCheckRequestHandler, which tries the authentication commands first and, by the two flags,
 * passes the rest to the two-way or one-way filter or refuses it. Proof takes two steps: identify
 * sends a random challenge encrypted to the peer's certificate, and verify compares the bytes that
 * come back. Pairing runs on a one-way session, as a certificate request followed by an exchange.
 * Concurrent requests share this state under m_authMutex.
 */
#include "Corvane/Core/YAuthConnectionSession.h"

#include <cstring>
#include <utility>

#include <boost/bind/bind.hpp>

#include "Corvane/Encryption/YCertificateSet.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/YAesCipher.h"
#include "Zyn/Crypto/YRsaCipher.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/String/Ascii.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/Convert.h"
#include "zovIzizod/OpenSSL/RandomBytes.h"

namespace
{
const char kFile[] = "Corvane/Core/YAuthConnectionSession";

// Serves both as the log type of the messages here and as the first argument of the errors; only
// AgentAuth2WayIdentify raises with another value.
const unsigned int kCritical = 510;
// With the 11 bytes that PKCS#1 v1.5 padding needs at least, 64 bytes fit one RSA block of 75
// bytes or more; a 2048-bit key has blocks of 256.
const unsigned int kChallengeSize = 64;
// In bytes: 32 * 8 = 256 bits, the key length of the AES-256-CBC that DecryptString uses.
const int kAesKeySize = 32;
// 517 refuses a command that the session's present state does not admit; 518 answers an
// authentication or pairing step that was tried and failed.
const unsigned int BKPERR_AGENT_AUTH_REQUIRED = 517;
const unsigned int BKPERR_AGENT_AUTH_FAILED = 518;
// The bytes of a session's unfinished requests (attachments included) past
// which it reads no further frame until they drain.
const unsigned long long kWorkByteLimit = 16ULL * 1024ULL * 1024ULL;

using Zyn::IO::YCommand;
using Buffer = YAuthConnectionSession::Buffer;

// Carries the bare code without line, function or text, so the peer learns no more than the
// number.
YCommand::Ptr ReplyWithCode(const YCommand::Ptr& request, unsigned int code)
{
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetError(Zyn::Exception::YError(kCritical, code, Zyn::Exception::EXCEPTION_TYPE_CCODE, 0,
                                           nullptr, nullptr));
    return reply;
}

YCommand::Ptr ReplyAuthRequired(const YCommand::Ptr& request)
{
    return ReplyWithCode(request, BKPERR_AGENT_AUTH_REQUIRED);
}

YCommand::Ptr ReplyAuthFailed(const YCommand::Ptr& request)
{
    return ReplyWithCode(request, BKPERR_AGENT_AUTH_FAILED);
}

// A final reply carrying an error of this file.
YCommand::Ptr ReplyError(const YCommand::Ptr& request, unsigned int code, unsigned int line,
                         const char* function, const char* text)
{
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetError(Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical,
                                               code, line, kFile, function, text));
    return reply;
}

// No terminating zero is added, so the result can be compared byte for byte with a stored
// certificate. Empty text gives an empty buffer.
Buffer TextBytes(const Zyn::YString& text)
{
    Buffer bytes(text.size());
    if (!text.empty())
        bytes.Copy(0, text.data(), text.size());
    return bytes;
}

// The sizes are compared first, so memcmp stays inside both buffers. Two empty buffers count as
// equal; a caller for whom empty means "none" has to test for that beforehand.
bool SameBytes(const Buffer& a, const Buffer& b)
{
    return a.Size() == b.Size() &&
           (a.Size() == 0 ||
            std::memcmp(a.Cast<unsigned char>(), b.Cast<unsigned char>(), a.Size()) == 0);
}

// Overwrites every byte, then empties the buffer.
void Wipe(Buffer& buffer)
{
    // The overwrite has to come before the Resize: afterwards Size() is 0 and the old bytes can no
    // longer be reached through the buffer.
    if (buffer.Size() != 0)
        std::memset(buffer.Cast<unsigned char>(), 0, buffer.Size());
    buffer.Resize(0);
}

// The thread id and "Critical" before a message that names no object.
void LogCritical(const char* message)
{
    ZYN_LOG_TYPE(kCritical, message);
}

Zyn::YString UpperAscii(const Zyn::YString& text)
{
    Zyn::YString upper = text;
    for (char& c : upper)
        c = Zyn::String::AsciiToUpper(c);
    return upper;
}

// "host:port" or "[host]:port" without the port.
Zyn::YString PeerHost(const Zyn::YString& address)
{
    // The last colon is the one before the port, even when the host contains colons: "[a::b]:80"
    // is cut to "[a::b]" and then stripped to "a::b". Text without a colon is kept whole.
    const std::string::size_type colon = address.rfind(':');
    Zyn::YString host =
        colon == std::string::npos ? address : Zyn::YString(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

// The same six characters that isspace accepts in the "C" locale, compared directly so that the
// result does not depend on the locale or on the sign of char.
bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
} // namespace

// The handler is bound to a bare this, which keeps nothing alive: the object has to outlast its
// request tasks, which is why the destructor calls Release first.
YAuthConnectionSession::YAuthConnectionSession(IAuthSessionHost* host,
                                               NextRequestHandler nextRequestHandler,
                                               std::set<Zyn::YString> trustedQovList)
    : Zyn::IO::YSession(boost::bind(&YAuthConnectionSession::AuthCheckRequestHandler, this,
                                    boost::placeholders::_1, boost::placeholders::_2),
                        Zyn::Thread::GetGlobalTaskManager())
    , Zyn::Util::YChildOf<IAuthSessionHost>(host)
    , m_isSsl(false)
    , m_twoWayAuthenticated(false)
    , m_oneWayAuthenticated(false)
    , m_nextRequestHandler(std::move(nextRequestHandler))
    , m_clientPid(0)
    , m_trustedQovList(std::move(trustedQovList))
    , m_defaultJsonLimit(0)
    , m_defaultAttachmentLimit(0)
    , m_defaultPayloadLimit(0)
    , m_limited(false)
{
}

YAuthConnectionSession::~YAuthConnectionSession()
{
    // Request tasks call back into this class: stop them while it is whole.
    try
    {
        // Destructors are noexcept by default, so a YError leaving this one would end the process;
        // it is swallowed and the wiping below still runs.
        Release();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    // Taken only after Release, so that a request task which needs this mutex to finish is not
    // held up by the destructor that is stopping it.
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    Wipe(m_aesKey);
    Wipe(m_generatedKey);
    Wipe(m_oneWayChallenge);
    Wipe(m_twoWayChallenge);
}

std::set<Zyn::YString> YAuthConnectionSession::ParseTrustedQovList(const Zyn::YString& value)
{
    std::set<Zyn::YString> entries;
    std::string::size_type start = 0;
    // The test is <= so that the piece after the last comma is also visited, even when empty. For
    // "a,b" (size 3) start goes 0, 2, 4 and the loop ends.
    while (start <= value.size())
    {
        std::string::size_type end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        std::string::size_type first = start;
        std::string::size_type last = end;
        // Both trims stop where first meets last, so a piece of blanks alone ends with first ==
        // last and is dropped below.
        while (first < last && IsWhiteSpace(value[first]))
            ++first;
        while (last > first && IsWhiteSpace(value[last - 1]))
            --last;
        if (last > first)
        {
            Zyn::YString piece(value.substr(first, last - first));
            const Zyn::YString upper = UpperAscii(piece);
            // Only the two keywords are folded to upper case. Other entries keep their case
            // because IsTrustedAppliance looks them up byte for byte: " all" becomes "ALL", while
            // "Ab1 " becomes "Ab1".
            entries.insert(upper == "ALL" || upper == "AUTOLOCK" ? upper : piece);
        }
        start = end + 1;
    }
    if (entries.count("ALL") != 0)
        entries.erase("AUTOLOCK");
    if (entries.empty())
        entries.insert("ALL");
    return entries;
}

void YAuthConnectionSession::Allocate(boost::shared_ptr<Zyn::IO::YIo> io)
{
    {
        const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
        // Whatever an earlier allocation left is cleared before the new handle is looked at, so no
        // proof, open challenge, generated pair or AES key carries over to another connection.
        Wipe(m_generatedCert);
        Wipe(m_generatedKey);
        Wipe(m_oneWayChallenge);
        Wipe(m_twoWayChallenge);
        Wipe(m_aesKey);
        m_isSsl = false;
        m_twoWayAuthenticated = false;
        m_oneWayAuthenticated = false;
        m_allocatedAt = Zyn::Time::YPrecise::Now();
        m_peerHost.clear();
        if (io)
        {
            try
            {
                m_peerHost = PeerHost(io->GetRemoteAddress());
            }
            catch (const Zyn::Exception::YError&)
            {
                // Gone already: the read that starts below fails the session.
            }
        }

        if (io && io->IsSsl())
        {
            m_isSsl = true;
            const Buffer peer = io->GetPeerCertificate();
            const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set =
                GetParent()->GetEncryptionManager().GetCertSet();
            // Equality alone is not enough: twoWay must hold too, so that the trusted certificate
            // of a set without a pairing cannot grant the two-way state. On TLS this comparison
            // replaces the two-way challenge, which HandleAuthMethods does not offer there.
            if (set->twoWay && SameBytes(peer, set->trustedCertificate))
                m_twoWayAuthenticated = true;
        }

        // These two limits apply whatever the authentication state, and LiftUnauthenticatedLimits
        // leaves them in place.
        SetJsonRefusalLimit(JSON_TEXT_LIMIT);
        SetWorkByteLimit(kWorkByteLimit);
        // A peer that has not proved itself cannot make the session allocate
        // more than this for one frame's text.
        if (!m_twoWayAuthenticated && !m_limited)
        {
            // The defaults are read before they are overwritten, and m_limited lets this happen
            // once until they are restored. Without that flag, a second Allocate on a session
            // still limited would save 1 MiB as the default JSON limit, and a later verify would
            // "restore" 1 MiB.
            m_defaultJsonLimit = GetJsonLimit();
            m_defaultAttachmentLimit = GetAttachmentLimit();
            m_defaultPayloadLimit = GetPayloadLimit();
            SetJsonLimit(UNAUTHENTICATED_JSON_LIMIT);
            SetAttachmentLimit(UNAUTHENTICATED_ATTACHMENT_LIMIT);
            SetPayloadLimit(UNAUTHENTICATED_PAYLOAD_LIMIT);
            m_defaultFrameTimeout = GetFrameTimeout();
            SetFrameTimeout(Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                                 UNAUTHENTICATED_FRAME_TIMEOUT_SECONDS));
            m_limited = true;
        }
    }
    // Comes last and outside the lock: it starts the reading, and the first request needs
    // m_authMutex as well as the flags and limits set above.
    Zyn::IO::YSession::Allocate(io);
}

// The caller holds m_authMutex. When a session passes one-way and later two-way verification, the
// second call finds m_limited false and changes nothing.
void YAuthConnectionSession::LiftUnauthenticatedLimits()
{
    if (!m_limited)
        return;
    SetJsonLimit(m_defaultJsonLimit);
    SetAttachmentLimit(m_defaultAttachmentLimit);
    SetPayloadLimit(m_defaultPayloadLimit);
    SetFrameTimeout(m_defaultFrameTimeout);
    m_limited = false;
}

YCommand::Ptr YAuthConnectionSession::AuthCheckRequestHandler(Zyn::IO::YSession* session,
                                                              const YCommand::Ptr& request)
{
    if (session != this)
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, Zyn::ZYNERR_INVALID_PARAM, __LINE__,
            kFile, "AuthCheckRequestHandler",
            "Incorrect session passed to bound AuthCheckRequestHandler");
    // A null reply means "not an authentication command", not a failure: failed identifies and
    // verifies come back as replies with an error set, and so end here.
    YCommand::Ptr reply = HandleAuthMethods(request);
    if (reply)
        return reply;
    bool twoWay = false;
    bool oneWay = false;
    {
        // The flags are copied and the lock released before dispatch, because handlers below take
        // the same mutex themselves. A request running beside a verify is judged by the flags as
        // they stood at this moment.
        const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
        twoWay = m_twoWayAuthenticated;
        oneWay = m_oneWayAuthenticated;
    }
    // Tested before one-way, so a session that holds both proofs gets the wider set of commands.
    if (twoWay)
        return Handle2WayMethods(request);
    if (oneWay)
        return Handle1WayMethods(request);
    return ReplyAuthRequired(request);
}

YCommand::Ptr YAuthConnectionSession::HandleAuthMethods(const YCommand::Ptr& request)
{
    const Zyn::YString method = request->GetMethod();
    if (method == "agent_auth_identify")
        return AgentAuth1WayIdentify(request);
    if (method == "agent_auth_verify")
        return AgentAuth1WayVerify(request);
    // The one-way commands above are answered on TLS too. The 2way commands are not: a null reply
    // sends them through the ordinary checks, where a session without any proof gets 517.
    if (IsSsl())
        return YCommand::Ptr();
    if (method == "agent_auth_2way_identify")
        return AgentAuth2WayIdentify(request);
    if (method == "agent_auth_2way_verify")
        return AgentAuth2WayVerify(request);
    return YCommand::Ptr();
}

YCommand::Ptr YAuthConnectionSession::Handle2WayMethods(const YCommand::Ptr& request)
{
    // The session key is handed out on this path alone; Handle1WayMethods refuses the same
    // command. Every other command passes unfiltered.
    if (request->GetMethod() == "agent_auth_symmetric_key_get")
    {
        const YCommand::Ptr reply = YCommand::CreateReply(request, true);
        reply->SetReplyResult<Zyn::YString>("encrypted_key", GetEncryptedAesKey());
        return reply;
    }
    return m_nextRequestHandler(this, request);
}

YCommand::Ptr YAuthConnectionSession::Handle1WayMethods(const YCommand::Ptr& request)
{
    // These pass on one-way proof even when a pairing exists, because they are matched before the
    // certificate set is consulted.
    static const char* const kOpen[] = {"agent_ping", "agent_version", "reconnect_session_new",
                                        "reconnect_session_attach"};
    // Consulted only while no pairing exists. It is a list of refusals: a command not named here
    // goes to the next stage, so a new command that must require two-way proof has to be added.
    static const char* const kTwoWayOnly[] = {"agent_auth_symmetric_key_get",
                                              "stream_pieces_get",
                                              "stream_set_database_ids",
                                              "stream_database_commit",
                                              "agent_tool_profile_put",
                                              "agent_tool_profile_delete_key",
                                              "agent_tool_profile_delete_section",
                                              "encryption_cipher_set"};

    const Zyn::YString method = request->GetMethod();
    for (const char* open : kOpen)
        if (method == open)
            return m_nextRequestHandler(this, request);
    // Asked again for each request rather than remembered, so a one-way session opened before the
    // pairing is cut back to the open commands once the set has twoWay. This also keeps the two
    // pairing commands below from a paired agent.
    if (GetParent()->GetEncryptionManager().GetCertSet()->twoWay)
        return ReplyAuthRequired(request);
    if (method == "agent_auth_request_cert")
        return AgentAuthRequestCert(request);
    if (method == "agent_auth_exchange_cert")
        return AgentAuthExchangeCert(request);
    for (const char* refused : kTwoWayOnly)
        if (method == refused)
            return ReplyAuthRequired(request);
    return m_nextRequestHandler(this, request);
}

void YAuthConnectionSession::SetCancelHandler(CancelHandler cancelHandler)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    m_cancelHandler = std::move(cancelHandler);
}

void YAuthConnectionSession::HandleCancelHook(const YCommand::Ptr& cancel)
{
    // Copied under the lock and called outside it, so the handler may use this session's locking
    // getters. No handler set means the cancel is ignored here.
    CancelHandler handler;
    {
        const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
        handler = m_cancelHandler;
    }
    if (handler)
        handler(this, cancel->GetCommandId());
}

unsigned int YAuthConnectionSession::GetClientPid() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_clientPid;
}

void YAuthConnectionSession::SetClientPid(unsigned int pid)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    m_clientPid = pid;
}

bool YAuthConnectionSession::IsSsl() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_isSsl;
}

bool YAuthConnectionSession::IsOneWayAuthenticated() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_oneWayAuthenticated;
}

bool YAuthConnectionSession::IsTwoWayAuthenticated() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_twoWayAuthenticated;
}

bool YAuthConnectionSession::IsVerified() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_oneWayAuthenticated || m_twoWayAuthenticated;
}

Zyn::Time::YPrecise YAuthConnectionSession::GetAllocatedAt() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_allocatedAt;
}

Zyn::YString YAuthConnectionSession::GetPeerHost() const
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return m_peerHost;
}

bool YAuthConnectionSession::IsTrustedAppliance(const Buffer& certificate) const
{
    // The keywords are not names, so they do not open a list that also holds names: {"ALL"} admits
    // any verified certificate, while {"ALL", "X1"} asks for a matching subject. No lock is
    // needed, as the set is const.
    bool allowList = false;
    for (const Zyn::YString& entry : m_trustedQovList)
        if (entry != "ALL" && entry != "AUTOLOCK")
            allowList = true;
    if (!allowList)
        return true;
    for (const auto& entry : Zyn::Crypto::GetSubjectFromX509(certificate))
        if ((entry.first == "CN" || entry.first == "serialNumber") &&
            m_trustedQovList.count(entry.second) != 0)
            return true;
    return false;
}

YCommand::Ptr YAuthConnectionSession::AgentAuth1WayIdentify(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    try
    {
        const Buffer certificate = TextBytes(request->GetRequestParam<Zyn::YString>("certificate"));
        // The authority the agent read at start, as its TLS contexts use it:
        // an identification needs no descriptor, so an agent out of them
        // does not turn a trusted appliance away as unknown.
        const boost::shared_ptr<Corvane::Encryption::YCertificateSet> basic =
            GetParent()->GetEncryptionManager().GetBasicCertSet();
        // The reference stays valid because basic keeps the set alive to the end of the block.
        const Buffer& authority = basic->trustedCertificate;
        // The chain, its signatures and its dates, not the signature alone.
        // An appliance whose clock runs behind the agent's may present a
        // certificate that is not valid yet, as the paired TLS context
        // forgives too.
        if (Zyn::Crypto::VerifyX509Chain(certificate, authority) ==
            Zyn::Crypto::X509_CHAIN_NOT_YET_VALID)
            LogCritical("Ignoring 'not yet valid' cert verification error");
        // The subject is read only after the chain check, since its names carry no weight until
        // the certificate is tied to the authority. Only the "not yet valid" result is examined
        // above, so this step relies on VerifyX509Chain raising a YError for other failures.
        if (!IsTrustedAppliance(certificate))
            throw Zyn::Exception::MakeYError(
                Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, BKPERR_AGENT_AUTH_FAILED, __LINE__,
                kFile, "AgentAuth1WayIdentify",
                "The certificate's subject is not listed in trustedQovList");
        return AuthIdentifyInternal(request, certificate, m_oneWayChallenge);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The reason goes to the log; the peer gets only 518.
        ZYN_LOG(kCritical, Zyn::Log::GetLogPrefix(*this), error.GetSummary());
        return ReplyAuthFailed(request);
    }
}

YCommand::Ptr YAuthConnectionSession::AgentAuth1WayVerify(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    // Challenge and flag are passed as a matching pair, so answering a one-way challenge cannot
    // set the two-way flag.
    return AuthVerifyInternal(request, m_oneWayChallenge, m_oneWayAuthenticated);
}

YCommand::Ptr YAuthConnectionSession::AgentAuth2WayIdentify(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    try
    {
        const Buffer certificate = TextBytes(request->GetRequestParam<Zyn::YString>("certificate"));
        // A copy rather than a reference, because nothing here holds on to the set once this
        // statement ends.
        const Buffer trusted = GetParent()->GetEncryptionManager().GetCertSet()->trustedCertificate;
        // Equality with the one stored certificate takes the place of the chain, date and subject
        // checks of the one-way path.
        if (!SameBytes(certificate, trusted))
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_MISMATCH, __LINE__, kFile,
                                             "AgentAuth2WayIdentify", Zyn::YString());
        return AuthIdentifyInternal(request, certificate, m_twoWayChallenge);
    }
    catch (const Zyn::Exception::YError&)
    {
        return ReplyAuthFailed(request);
    }
}

YCommand::Ptr YAuthConnectionSession::AgentAuth2WayVerify(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    return AuthVerifyInternal(request, m_twoWayChallenge, m_twoWayAuthenticated);
}

YCommand::Ptr YAuthConnectionSession::AuthIdentifyInternal(const YCommand::Ptr& request,
                                                           const Buffer& certificate,
                                                           Buffer& challenge)
{
    try
    {
        // Each identify replaces the challenge before it, so only the latest one can be answered.
        Wipe(challenge);
        challenge = Backup::OpenSSL::RandomBytes(static_cast<int>(kChallengeSize));
        // The certificate is public and proves nothing by itself; only the holder of its private
        // key can recover the challenge. The second key is empty because this side only encrypts.
        const Zyn::Crypto::YRsaCipher cipher(Zyn::Crypto::GetPublicFromX509(certificate), Buffer());
        const Buffer encrypted = cipher.EncryptPublic(challenge);
        const YCommand::Ptr reply = YCommand::CreateReply(request, true);
        reply->SetReplyResult<Zyn::YString>("challenge", Zyn::Crypto::Base64EncodeData(encrypted));
        return reply;
    }
    catch (const Zyn::Exception::YError&)
    {
        return ReplyAuthFailed(request);
    }
}

YCommand::Ptr YAuthConnectionSession::AuthVerifyInternal(const YCommand::Ptr& request,
                                                         Buffer& challenge, bool& authenticated)
{
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    // Needed because SameBytes treats two empty buffers as equal: without this test, an empty
    // response would pass before any identify.
    if (challenge.Size() == 0)
    {
        reply->SetError(Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, BKPERR_AGENT_AUTH_FAILED, __LINE__,
            kFile, "AuthVerifyInternal", "Can't verify prior to identify"));
        return reply;
    }
    Buffer response;
    try
    {
        response = Zyn::Crypto::Base64DecodeData(
            request->GetRequestParam<Zyn::YString>("challenge_response"));
    }
    catch (const Zyn::Exception::YError&)
    {
        return ReplyAuthFailed(request);
    }
    if (SameBytes(response, challenge))
    {
        LogCritical("QOV successfully authenticated");
        authenticated = true;
        // A challenge serves one success: sending the same response again finds it empty and gets
        // 518.
        Wipe(challenge);
        LiftUnauthenticatedLimits();
        reply->SetReplyResult<bool>("auth_success", true);
        return reply;
    }
    LogCritical("Authentication Error: The client did not properly respond to the challenge");
    // A wrong answer uses up the challenge as well, so the peer has to identify again and faces 64
    // new random bytes.
    Wipe(challenge);
    return ReplyAuthFailed(request);
}

YCommand::Ptr YAuthConnectionSession::AgentAuthRequestCert(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    try
    {
        // Generated before the old key is wiped, so a failure here leaves the previous pair
        // usable. Only the certificate is sent; the key waits in m_generatedKey for the exchange,
        // and a repeated request replaces both.
        Corvane::Encryption::CertKeyPair pair = Corvane::Encryption::GenerateCertKeyPair(true);
        Wipe(m_generatedKey);
        m_generatedCert = std::move(pair.first);
        m_generatedKey = std::move(pair.second);
        const YCommand::Ptr reply = YCommand::CreateReply(request, true);
        reply->SetReplyResult<Zyn::YString>("agent_cert",
                                            Zyn::Util::FromData<Zyn::YString>(m_generatedCert));
        return reply;
    }
    catch (const Zyn::Exception::YError&)
    {
        return ReplyAuthFailed(request);
    }
}

YCommand::Ptr YAuthConnectionSession::AgentAuthExchangeCert(const YCommand::Ptr& request)
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    try
    {
        // The pair must come from AgentAuthRequestCert on this same session since its last
        // Allocate, which wipes it.
        if (m_generatedCert.Size() == 0 || m_generatedKey.Size() == 0)
            return ReplyError(request, Zyn::ZYNERR_NOT_FOUND, __LINE__, "AgentAuthExchangeCert",
                              "Cannot exchange cert; no generated cert+key");
        const Buffer applianceCert = TextBytes(request->GetRequestParam<Zyn::YString>("qov_cert"));
        // Matching UUIDs tie the appliance's certificate to the one generated for this session, so
        // a certificate made for another exchange is refused before anything is saved.
        if (Corvane::Encryption::GetCertUuid(m_generatedCert) !=
            Corvane::Encryption::GetCertUuid(applianceCert))
            return ReplyError(request, Zyn::ZYNERR_MISMATCH, __LINE__, "AgentAuthExchangeCert",
                              "Cannot exchange cert; mismatched UUIDs");
        Corvane::Encryption::YEncryptionManager& manager = GetParent()->GetEncryptionManager();
        // The test that no pairing exists and the save are one hold of the
        // manager's lock, so of two racing exchanges only one pairs.
        try
        {
            manager.SaveTwoWayAuthFiles(m_generatedCert, m_generatedKey, applianceCert, true);
        }
        catch (const Zyn::Exception::YError& error)
        {
            // ZYNERR_NOT_FOUND from the save is taken to mean that a pairing already exists and
            // gets its own text. Other errors go on to the outer catch, which logs them and
            // answers 518.
            if (error.GetCcode() != Zyn::ZYNERR_NOT_FOUND)
                throw;
            return ReplyError(request, Zyn::ZYNERR_NOT_FOUND, __LINE__, "AgentAuthExchangeCert",
                              "Cert exchange has already taken place");
        }
        // Reached only after the save succeeded, so a refused exchange leaves the listener as it
        // was.
        GetParent()->RestartListener(Corvane::Encryption::ECDHE_AES128);
        const YCommand::Ptr reply = YCommand::CreateReply(request, true);
        reply->SetReplyResult<bool>("exchange_success", true);
        return reply;
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Zyn::Log::GetLogPrefix(*this), error.GetSummary());
        return ReplyAuthFailed(request);
    }
}

Zyn::YString YAuthConnectionSession::GetEncryptedAesKey()
{
    const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
    // Made once per allocation: repeated calls return the same key, so text the peer encrypted
    // earlier still decrypts. The Base64 differs each time, as PKCS#1 v1.5 encryption pads with
    // random bytes.
    if (m_aesKey.Size() == 0)
        m_aesKey = Backup::OpenSSL::RandomBytes(kAesKeySize);
    const Buffer trusted = GetParent()->GetEncryptionManager().GetCertSet()->trustedCertificate;
    const Zyn::Crypto::YRsaCipher cipher(Zyn::Crypto::GetPublicFromX509(trusted), Buffer());
    return Zyn::Crypto::Base64EncodeData(cipher.EncryptPublic(m_aesKey));
}

Zyn::YString YAuthConnectionSession::DecryptString(const Zyn::JSON::YObject& encrypted)
{
    Buffer iv = Zyn::Crypto::Base64DecodeData(encrypted.Get<Zyn::YString>("iv", 15));
    const Buffer cipherText =
        Zyn::Crypto::Base64DecodeData(encrypted.Get<Zyn::YString>("cipher_text", 15));
    Buffer key;
    {
        const Zyn::Thread::YMutex::YLock lock = m_authMutex.Lock();
        // The key is copied so that decryption runs without the lock; the copy is then moved into
        // the cipher and m_aesKey stays as it is.
        key = m_aesKey;
    }
    Zyn::Crypto::YAesCipher cipher(std::move(key), std::move(iv));
    Buffer plain = cipher.DecryptCBC(cipherText, true);
    const unsigned long long size = plain.Size();
    // One extra zero byte ends the text even if the plain text has none or is empty. Five bytes
    // "abc", 0, "x" grow to six and give "abc".
    plain.Resize(size + 1);
    plain.Cast<unsigned char>()[size] = 0;
    const Zyn::YString text(reinterpret_cast<const char*>(plain.Cast<unsigned char>()));
    Wipe(plain);
    return text;
}
