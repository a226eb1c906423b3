#pragma once

#include <set>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Core/IAuthSessionHost.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/YChildOf.h"

// The agent's session for one accepted connection. It records whether the
// connection is TLS and how far the appliance on the other end has proved
// itself (not at all, one-way, two-way), answers the authentication, pairing
// and session-key commands itself, and admits every other command to the next
// stage or refuses it with 517, by the authentication state and the agent's
// current certificate set.
//
// Threads: Allocate runs on the I/O thread that accepted the connection;
// requests run as tasks of the process-wide task manager, several at once.
// One lock per session guards the authentication state (flags, challenges,
// generated pair, AES key), so two authentication commands of one session
// never interleave; it is never held while the next stage runs. Order: the
// session's authentication lock before the encryption manager's lock.
class YAuthConnectionSession : public Zyn::IO::YSession,
                               public Zyn::Util::YChildOf<IAuthSessionHost>
{
public:
    typedef Zyn::Memory::YHeap<unsigned char> Buffer;
    typedef boost::function<Zyn::IO::YCommand::Ptr(Zyn::IO::YSession*,
                                                   const Zyn::IO::YCommand::Ptr&)>
        NextRequestHandler;
    typedef boost::function<void(Zyn::IO::YSession*, const Zyn::YString& commandId)> CancelHandler;

    // Limits of one frame read before the appliance has proved itself: its
    // JSON text, its attachment count and its attachments' total size.
    static const unsigned long long UNAUTHENTICATED_JSON_LIMIT = 1024ULL * 1024ULL;
    static const unsigned long long UNAUTHENTICATED_ATTACHMENT_LIMIT = 16;
    static const unsigned long long UNAUTHENTICATED_PAYLOAD_LIMIT = 1024ULL * 1024ULL;
    // The JSON text of a frame at most once the appliance has proved itself:
    // bulk data travels as attachments. A longer text is answered with 58.
    static const unsigned long long JSON_TEXT_LIMIT = 16ULL * 1024ULL * 1024ULL;
    // Before the appliance has proved itself a frame must come whole within
    // this long of its first byte.
    static const unsigned long long UNAUTHENTICATED_FRAME_TIMEOUT_SECONDS = 10;

    // trustedQovList is the set that ParseTrustedQovList makes: "ALL" or
    // "AUTOLOCK" alone admits every certificate that verifies against
    // "ca.crt"; other entries admit at one-way identify only a certificate
    // whose subject CN or serialNumber equals one of them byte for byte.
    YAuthConnectionSession(IAuthSessionHost* host, NextRequestHandler nextRequestHandler,
                           std::set<Zyn::YString> trustedQovList);
    ~YAuthConnectionSession() override;

    // The set of a [configuration] trustedQovList value: split at ",", pieces
    // trimmed, empty ones dropped, "ALL" and "AUTOLOCK" in any letter case
    // stored in upper case, others as written; "AUTOLOCK" dropped beside
    // "ALL"; the set of "ALL" when nothing is left.
    static std::set<Zyn::YString> ParseTrustedQovList(const Zyn::YString& value);

    // Resets the authentication state, notes TLS and a peer certificate equal
    // to the paired appliance's (two-way from the first request on), limits
    // an unauthenticated session's frames and starts reading.
    void Allocate(boost::shared_ptr<Zyn::IO::YIo> io) override;

    // The filter bound as the session's request handler: answers the
    // authentication commands, refuses with 517 or hands the request on.
    virtual Zyn::IO::YCommand::Ptr AuthCheckRequestHandler(Zyn::IO::YSession* session,
                                                           const Zyn::IO::YCommand::Ptr& request);

    // Hears every cancel the peer sends, after the request task it names, if
    // any, was cancelled: the next stage drops a request it queued. Set
    // before Allocate.
    void SetCancelHandler(CancelHandler cancelHandler);

    unsigned int GetClientPid() const;
    void SetClientPid(unsigned int pid);

    // The plain text of {"iv", "cipher_text"} (Base64) under the session's
    // AES-256-CBC key, up to its first zero byte. Raises 58 for an iv that is
    // not 16 bytes or a session that has not fetched its key, 59 for a
    // missing member and the cipher's error for text that does not decrypt.
    Zyn::YString DecryptString(const Zyn::JSON::YObject& encrypted);

    // The authentication state, for tests and the service's dump.
    bool IsSsl() const;
    bool IsOneWayAuthenticated() const;
    bool IsTwoWayAuthenticated() const;
    // One-way or two-way: the peer has proved itself.
    bool IsVerified() const;
    // When Allocate ran, and the peer's address without its port (empty
    // when the handle had none); for the service's admission.
    Zyn::Time::YPrecise GetAllocatedAt() const;
    Zyn::YString GetPeerHost() const;

protected:
    void HandleCancelHook(const Zyn::IO::YCommand::Ptr& cancel) override;

    Zyn::IO::YCommand::Ptr HandleAuthMethods(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr Handle2WayMethods(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr Handle1WayMethods(const Zyn::IO::YCommand::Ptr& request);

    Zyn::IO::YCommand::Ptr AgentAuth1WayIdentify(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr AgentAuth1WayVerify(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr AgentAuth2WayIdentify(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr AgentAuth2WayVerify(const Zyn::IO::YCommand::Ptr& request);
    // Lock held by the callers below.
    Zyn::IO::YCommand::Ptr AuthIdentifyInternal(const Zyn::IO::YCommand::Ptr& request,
                                                const Buffer& certificate, Buffer& challenge);
    Zyn::IO::YCommand::Ptr AuthVerifyInternal(const Zyn::IO::YCommand::Ptr& request,
                                              Buffer& challenge, bool& authenticated);
    Zyn::IO::YCommand::Ptr AgentAuthRequestCert(const Zyn::IO::YCommand::Ptr& request);
    Zyn::IO::YCommand::Ptr AgentAuthExchangeCert(const Zyn::IO::YCommand::Ptr& request);
    // The session's AES key, made on the first call, encrypted (RSA PKCS#1
    // v1.5, Base64) to the current set's trusted certificate.
    Zyn::YString GetEncryptedAesKey();

private:
    // True when the allow-list admits the certificate (always for "ALL" or
    // "AUTOLOCK" alone).
    bool IsTrustedAppliance(const Buffer& certificate) const;
    // The first successful verify lifts the unauthenticated frame limits.
    void LiftUnauthenticatedLimits();

    bool m_isSsl;
    bool m_twoWayAuthenticated;
    bool m_oneWayAuthenticated;
    Buffer m_aesKey;
    Buffer m_generatedCert;
    Buffer m_generatedKey;
    NextRequestHandler m_nextRequestHandler;
    CancelHandler m_cancelHandler;
    Buffer m_oneWayChallenge;
    Buffer m_twoWayChallenge;
    unsigned int m_clientPid;
    const std::set<Zyn::YString> m_trustedQovList;
    // The JSON limit the session had before Allocate limited it.
    unsigned long long m_defaultJsonLimit;
    unsigned long long m_defaultAttachmentLimit;
    unsigned long long m_defaultPayloadLimit;
    Zyn::Time::YDuration m_defaultFrameTimeout;
    bool m_limited;
    Zyn::Time::YPrecise m_allocatedAt;
    Zyn::YString m_peerHost;
    // Guards every member above but the handler and the trusted list.
    Zyn::Thread::YMutex m_authMutex;
};
