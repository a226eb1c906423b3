// The authentication commands of the agent's session: challenges answered
// with the openssl tool, certificates refused, the trusted appliance list,
// pairing and its race, the session key and decryption, and the frame limits
// of a peer that has not proved itself.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "Corvane/Core/YAuthConnectionSession.h"

namespace
{
// Findings takes the last word of a line as the value, so show() turns the spaces of an error text
// into underscores and prints "-" for an empty one. The order of calls on the first connection
// matters: a wrong response uses up the challenge, a new identify replaces the pending one, and a
// successful verify consumes it. A response that isn't base64 leaves the challenge pending, which
// the second connection proves with "kept".
const char* const s_challenges = R"(
def show(label, reply):
    print(label, code(reply), flush=True)
    if reply.error:
        print(label + "-info", reply.error.info.replace(" ", "_") or "-", flush=True)

other_ca = certs.make_authority(DIR, "other", cn="Other Authority")
made = {
    "other-authority": certs.make_certificate(other_ca, DIR, "foreign"),
    "expired": certs.make_certificate(AUTHORITY, DIR, "expired", validity="past"),
    "ec": certs.make_certificate(AUTHORITY, DIR, "eckey", key_kind="ec"),
    "not-yet-valid": certs.make_certificate(AUTHORITY, DIR, "future", validity="future"),
}
with Agent("NONE") as agent:
    with agent.connect() as conn:
        verify = lambda challenge: conn.call("agent_auth_verify",
            {"challenge_response": open_challenge(APPLIANCE, challenge)}, check=False)
        ident = lambda: commands.identify(conn, APPLIANCE)
        show("verify-first", conn.call("agent_auth_verify", {"challenge_response": "AAAA"},
                                       check=False))
        print("after-verify-first", outcome(conn.call("agent_ping", check=False)))
        challenge = ident()
        print("challenge-bytes", len(base64.b64decode(challenge)))
        show("wrong", conn.call("agent_auth_verify",
                                {"challenge_response": base64.b64encode(bytes(64)).decode()},
                                check=False))
        show("after-wrong", verify(challenge))
        show("unreadable", (ident(), conn.call("agent_auth_verify", {"challenge_response": "!!"},
                                               check=False))[1])
        first, second = ident(), ident()
        show("first-of-two", verify(first))
        print("unauthenticated", outcome(conn.call("agent_ping", check=False)))
        first, second = ident(), ident()
        show("second-of-two", verify(second))
        show("repeated", verify(second))
        print("authenticated", outcome(conn.call("agent_ping", check=False)))
    # A response kept after an unreadable one still answers the challenge.
    with agent.connect() as conn:
        challenge = commands.identify(conn, APPLIANCE)
        conn.call("agent_auth_verify", {"challenge_response": "not base64"}, check=False)
        show("kept", conn.call("agent_auth_verify",
                               {"challenge_response": open_challenge(APPLIANCE, challenge)},
                               check=False))
    for label, identity in made.items():
        with agent.connect() as conn:
            reply = conn.call("agent_auth_identify", {"certificate": identity.cert_pem.decode()},
                              check=False)
            show(label, reply)
            if code(reply) == 0:
                show(label + "-verify", conn.call("agent_auth_verify",
                    {"challenge_response": open_challenge(identity, reply.result["challenge"])},
                    check=False))
)";

// Starts one agent for each list value and offers it three certificates, stopping after identify
// because the list is applied there. The value SIM777 must match either the serial number or the
// common name. The stranger's SIM7770 only begins with it, so a prefix match would let it in.
const char* const s_trustedList = R"(
listed = {
    "by-serial": certs.make_certificate(AUTHORITY, DIR, "byserial", cn="Some Appliance",
                                        serial_number="SIM777"),
    "by-cn": certs.make_certificate(AUTHORITY, DIR, "bycn", cn="SIM777", serial_number="SIM555"),
    "stranger": certs.make_certificate(AUTHORITY, DIR, "stranger", cn="Stranger",
                                       serial_number="SIM7770"),
}
for tag, value in (("serial", "SIM777"), ("all", "ALL"), ("both", "all , AUTOLOCK"), ("empty", "")):
    with Agent("NONE", value) as agent:
        for name, identity in listed.items():
            with agent.connect() as conn:
                reply = conn.call("agent_auth_identify",
                                  {"certificate": identity.cert_pem.decode()}, check=False)
                print(tag, name, code(reply), flush=True)
)";

// The steps build on each other. Exchanging before any request fails for want of a generated
// certificate; the second request replaces the first, so a certificate made for the first UUID is
// stale; the one made for the second pairs the agent. The plain connection stays open through the
// pairing to show that its one-way login loses its rights at once. The later TLS connections check
// that the session key stays the same within a session, differs between sessions, and must have
// been requested before decryption works.
const char* const s_pairing = R"(
import uuid
def aes_encrypt(key, text, iv):
    return base64.b64encode(openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(),
                                    data=text.encode())).decode()
with Agent("NONE") as agent:
    plain = agent.connect()
    one_way(plain)
    reply = plain.call("agent_auth_exchange_cert", {"qov_cert": "x"}, check=False)
    print("exchange-first", code(reply))
    print("exchange-first-info", reply.error.info.replace(" ", "_"))
    first = commands.request_cert(plain)
    second = commands.request_cert(plain)
    stale = certs.make_pairing_certificate(certs.cert_uuid(first), DIR, "stale")
    reply = plain.call("agent_auth_exchange_cert", {"qov_cert": stale.cert_pem.decode()},
                       check=False)
    print("exchange-stale", code(reply))
    print("exchange-stale-info", reply.error.info.replace(" ", "_"))
    open(path("received.crt"), "wb").write(second)
    print("uuid-version", uuid.UUID(certs.cert_uuid(second)).version)
    pairing = certs.make_pairing_certificate(certs.cert_uuid(second), DIR)
    reply = plain.call("agent_auth_exchange_cert", {"qov_cert": pairing.cert_pem.decode()},
                       check=False)
    print("exchange", code(reply), reply.result.get("exchange_success"))
    # The one-way session of before now falls under the paired set.
    print("old-plain job_create", outcome(plain.call("job_create", check=False)))
    print("old-plain exchange", outcome(plain.call("agent_auth_exchange_cert",
        {"qov_cert": pairing.cert_pem.decode()}, check=False)))
    plain.close()

    with agent.connect(pairing) as conn:
        print("tls-two-way job_create", outcome(conn.call("job_create", check=False)))
        print("tls-suite", conn._writer.get_extra_info("ssl_object").cipher()[0])
        keys = [commands.session_key(conn, pairing) for _ in range(2)]
        opened = [openssl("pkeyutl", "-decrypt", "-inkey", pairing.key_path, data=base64.b64decode(
            conn.call("agent_auth_symmetric_key_get").result["encrypted_key"]))
            for _ in range(2)]
        print("key-size", len(opened[0]))
        print("same-key", opened[0] == opened[1] == keys[0] == keys[1])
        iv = os.urandom(16)
        reply = conn.call("test_decrypt", {"encrypted": {"iv": base64.b64encode(iv).decode(),
            "cipher_text": aes_encrypt(opened[0], "sql p\u00e4ssword", iv)}}, check=False)
        print("decrypt", reply.result.get("plain") == "sql p\u00e4ssword")
        short = os.urandom(12)
        reply = conn.call("test_decrypt", {"encrypted": {"iv": base64.b64encode(short).decode(),
            "cipher_text": aes_encrypt(opened[0], "x", iv)}}, check=False)
        print("decrypt-short-iv", code(reply))
    with agent.connect(pairing) as conn:
        reply = conn.call("test_decrypt", {"encrypted": {"iv": base64.b64encode(iv).decode(),
            "cipher_text": aes_encrypt(opened[0], "x", iv)}}, check=False)
        print("decrypt-without-key", code(reply))
        print("other-session-key", commands.session_key(conn, pairing) != opened[0])
    with agent.connect(APPLIANCE) as conn:
        one_way(conn)
        print("tls-one-way job_create", outcome(conn.call("job_create", check=False)))
        print("tls-one-way exchange", outcome(conn.call("agent_auth_exchange_cert",
            {"qov_cert": pairing.cert_pem.decode()}, check=False)))
)";

// Each round resets the agent and prepares two authenticated connections, each with its own agent
// certificate and a matching offer, before the barrier releases both exchanges together. A good
// round has one winner, a loser refused with 66 or 517, and both files on disk from the winner's
// offer; a mix of the two offers counts as bad. The loser is looked at only when there is a single
// winner, as the list is empty if both win. RACE_ROUNDS overrides the default of 50 rounds.
const char* const s_race = R"(
key = certs.load_key(certs.read_file(path("appliance.key")))
bad = 0
ROUNDS = int(os.environ.get("RACE_ROUNDS", "50"))
with Agent("NONE") as agent:
    for round in range(ROUNDS):
        agent.reset()
        conns = [agent.connect() for _ in range(2)]
        offers = []
        for i, conn in enumerate(conns):
            assert commands.authenticate(conn, APPLIANCE)
            agent_cert = commands.request_cert(conn)
            offers.append((agent_cert, certs.make_pairing_certificate(
                certs.cert_uuid(agent_cert), DIR, "race%d" % i, key=key)))
        barrier = threading.Barrier(2)
        replies = [None, None]
        def run(i):
            barrier.wait()
            replies[i] = conns[i].call("agent_auth_exchange_cert",
                                       {"qov_cert": offers[i][1].cert_pem.decode()}, check=False)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        winners = [i for i in range(2) if code(replies[i]) == 0
                   and replies[i].result.get("exchange_success") is True]
        losers = [code(replies[i]) for i in range(2) if i not in winners]
        ok = len(winners) == 1 and losers[0] in (66, 517)
        if ok:
            w = winners[0]
            # The agent shows its trio through links into the current
            # generation: read what the names show.
            ok = (open(path("config/qov.crt"), "rb").read() == offers[w][1].cert_pem and
                  open(path("config/agent.crt"), "rb").read() == offers[w][0])
        if not ok:
            bad += 1
            print("bad round", round, [r.as_json() for r in replies], flush=True)
        for conn in conns:
            conn.close()
print("bad-rounds", bad)
)";

// frame_of measures the command with an empty pad and fills the rest with one-byte characters, so
// the size can be set exactly at the limit of 1 << 20 or one byte above it. The at-limit request
// passes the same command id "1" to keep that size. The heavy case sends 524288 + 524289 = 1048577
// attachment bytes, one more than 1 MiB. The connection "other" is opened before the refusals,
// then authenticates and sends frames far above both limits.
const char* const s_limits = R"(
def frame_of(json_size):
    command = {"command_type": "request", "method": "agent_ping", "command_id": "1",
               "params": {"pad": ""}}
    base = len(client.frame.encode_json(command)) + 1
    command["params"]["pad"] = "x" * (json_size - base)
    return command
def send_refused(conn, command, blobs=()):
    # Refused from the header alone: the agent may close the connection
    # before the rest of the frame is sent.
    try:
        conn.send_command(command, blobs)
    except client.ConnectionClosed:
        pass
with Agent("NONE") as agent:
    over, at, other = agent.connect(), agent.connect(), agent.connect()
    send_refused(over, frame_of((1 << 20) + 1))
    print("over-closed", over.wait_closed(10))
    pending = at.request("agent_ping", frame_of(1 << 20)["params"], command_id="1")
    print("at-limit", outcome(pending.wait(30, check=False)))
    print("other", outcome(other.call("agent_ping", check=False)))
    # Attachments: at most 16 of them and 1 MiB in all before authentication.
    many, sixteen, heavy = agent.connect(), agent.connect(), agent.connect()
    send_refused(many, frame_of(100), [b""] * 17)
    print("many-blobs-closed", many.wait_closed(10))
    pending = sixteen.request("agent_ping", {}, command_id="1", blobs=[b""] * 16)
    print("sixteen-blobs", outcome(pending.wait(30, check=False)))
    send_refused(heavy, frame_of(100), [bytes(1 << 19), bytes((1 << 19) + 1)])
    print("heavy-blobs-closed", heavy.wait_closed(10))
    one_way(other)
    reply = other.call("agent_ping", {"pad": "x" * (2 << 20)}, check=False)
    print("authenticated-large", outcome(reply))
    reply = other.call("agent_ping", {}, check=False, blobs=[b"a"] * 17 + [bytes(2 << 20)])
    print("authenticated-blobs", outcome(reply))
    for conn in (over, at, other, many, sixteen, heavy):
        conn.close()
)";
} // namespace

// Adds nothing to the base fixture; the tests below that use it each run one of the scripts above.
class ServiceAuthentication : public AuthTest::AuthAgentTest
{
};

TEST_F(ServiceAuthentication, ChallengeCasesAsOneTable)
{
    const std::map<std::string, std::string> f = Findings(Python(s_challenges));
    // The code 518 covers several different refusals, so the "-info" entries tell a missing
    // challenge from a wrong response. After "wrong", even the right answer to the same challenge
    // fails, because that challenge is gone. Of the certificates with a bad date, the expired one
    // is refused at identify, while the one not yet valid passes both steps.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"verify-first", "518"},
        {"verify-first-info", "Can't_verify_prior_to_identify"},
        {"after-verify-first", "517"},
        {"challenge-bytes", "256"},
        {"wrong", "518"},
        {"after-wrong", "518"},
        {"after-wrong-info", "Can't_verify_prior_to_identify"},
        {"unreadable", "518"},
        {"first-of-two", "518"},
        {"unauthenticated", "517"},
        {"second-of-two", "0"},
        {"repeated", "518"},
        {"repeated-info", "Can't_verify_prior_to_identify"},
        {"authenticated", "handed"},
        {"kept", "0"},
        {"other-authority", "518"},
        {"expired", "518"},
        {"ec", "518"},
        {"not-yet-valid", "0"},
        {"not-yet-valid-verify", "0"},
    };
    for (const auto& e : expected)
    {
        const auto found = f.find(e.first);
        // Ends the test at the first label the script didn't print, which also keeps the iterator
        // below valid.
        ASSERT_NE(found, f.end()) << e.first;
        EXPECT_EQ(found->second, e.second) << e.first;
    }
    EXPECT_EQ(LogCount("Critical: Ignoring 'not yet valid' cert verification error"), 1u) << Log();
    // The three successes are "second-of-two", "kept" and "not-yet-valid-verify".
    EXPECT_EQ(LogCount("Critical: QOV successfully authenticated"), 3u) << Log();
    // The two are "wrong" and "first-of-two". An unreadable response, or one without a pending
    // challenge, is refused without this line.
    EXPECT_EQ(LogCount("Critical: Authentication Error: The client did not properly respond to "
                       "the challenge"),
              2u)
        << Log();
    // The refusal names OpenSSL's reason in the log.
    EXPECT_GE(LogCount("certificate has expired"), 1u) << Log();
}

TEST_F(ServiceAuthentication, TrustedQovListAdmitsListedSerialsOrEveryone)
{
    const std::map<std::string, std::string> f = Findings(Python(s_trustedList));
    // The listed value is matched against the serial number here and against the common name in
    // the next line.
    EXPECT_EQ(f.at("serial by-serial"), "0");
    EXPECT_EQ(f.at("serial by-cn"), "0");
    EXPECT_EQ(f.at("serial stranger"), "518");
    // "both" adds AUTOLOCK to ALL and "empty" sets no value; each must admit everyone, just as ALL
    // does, including the stranger refused above.
    for (const char* tag : {"all", "both", "empty"})
        for (const char* name : {"by-serial", "by-cn", "stranger"})
            EXPECT_EQ(f.at(std::string(tag) + " " + name), "0") << tag << " " << name;
}

// Calls the static parser directly, so it is a plain TEST and needs no running agent.
TEST(ServiceTrustedList, ParsedAsOneTable)
{
    typedef std::set<Zyn::YString> Set;
    // Entries are split at commas, trimmed of spaces and tabs, and dropped when blank; a list with
    // nothing left means ALL. The two keywords are recognized in any case and stored in capitals,
    // and ALL swallows the other entries. Other names keep their case and inner spaces, so "SIM1"
    // and "sim1" stay two entries while the repeated "SIM1" merges in the set.
    const std::vector<std::pair<std::string, Set>> cases = {
        {"", {"ALL"}},
        {"ALL", {"ALL"}},
        {"all , AUTOLOCK", {"ALL"}},
        {"autolock", {"AUTOLOCK"}},
        {" ,, ", {"ALL"}},
        {" SIM1 ,sim1, SIM1\t", {"SIM1", "sim1"}},
        {"AutoLock, SIM 2", {"AUTOLOCK", "SIM 2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(YAuthConnectionSession::ParseTrustedQovList(Zyn::YString(c.first)), c.second)
            << c.first;
}

TEST_F(ServiceAuthentication, PairingSessionKeyAndDecryption)
{
    const std::map<std::string, std::string> f = Findings(Python(s_pairing));
    // The line "exchange 0 True" has three words, so its key is "exchange 0" and the lookup checks
    // the return code as well as the success flag. 66 means that no certificate had been requested
    // yet, 73 that the UUID belongs to a replaced one. Both "decrypt-short-iv", with 12 bytes
    // instead of the 16 that AES-CBC needs, and "decrypt-without-key" end in 58.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"exchange-first", "66"},
        {"exchange-first-info", "Cannot_exchange_cert;_no_generated_cert+key"},
        {"exchange-stale", "73"},
        {"exchange-stale-info", "Cannot_exchange_cert;_mismatched_UUIDs"},
        {"uuid-version", "4"},
        {"exchange 0", "True"},
        {"old-plain job_create", "517"},
        {"old-plain exchange", "517"},
        {"tls-two-way job_create", "handed"},
        {"tls-suite", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"key-size", "32"},
        {"same-key", "True"},
        {"decrypt", "True"},
        {"decrypt-short-iv", "58"},
        {"decrypt-without-key", "58"},
        {"other-session-key", "True"},
        {"tls-one-way job_create", "517"},
        {"tls-one-way exchange", "517"},
    };
    for (const auto& e : expected)
    {
        const auto found = f.find(e.first);
        // A script that broke off early shows up here as the first label it didn't reach.
        ASSERT_NE(found, f.end()) << e.first;
        EXPECT_EQ(found->second, e.second) << e.first;
    }

    // The trio on disk holds exactly the bytes exchanged.
    EXPECT_EQ(ZynTest::ReadFile(Path("config/agent.crt")), ZynTest::ReadFile(Path("received.crt")));
    // The stale certificate was made under the name "stale", so qov.crt in the test directory is
    // the one from the successful exchange.
    EXPECT_EQ(ZynTest::ReadFile(Path("config/qov.crt")), ZynTest::ReadFile(Path("qov.crt")));
    // The names in config are links, so -L is needed to read the mode of the key file itself; a
    // link's own mode says nothing about who can read the key.
    EXPECT_EQ(Run({"stat", "-L", "-c", "%a", Path("config/agent.key")}), "600\n");
    const std::string text =
        Run({"openssl", "x509", "-in", Path("received.crt"), "-noout", "-text"});
    // The agent's certificate must carry a key on the P-521 curve, which openssl prints under this
    // name.
    EXPECT_NE(text.find("secp521r1"), std::string::npos) << text;
    // Both commands print the public key as PEM, one derived from the private key and one read
    // from the certificate. Equal output proves that the two files belong together.
    EXPECT_EQ(Run({"openssl", "pkey", "-in", Path("config/agent.key"), "-pubout"}),
              Run({"openssl", "x509", "-in", Path("config/agent.crt"), "-noout", "-pubkey"}));
    // A PEM private key has these words in its header, so finding them would mean that key
    // material had been logged.
    EXPECT_EQ(Log().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ServiceAuthentication, OfTwoRacingExchangesExactlyOnePairs)
{
    const std::vector<std::string> lines = Python(s_race);
    // Collects the whole output so that a failure shows the rounds marked bad with both replies,
    // not just their number.
    std::string shown;
    for (const std::string& line : lines)
        shown += line + "\n";
    EXPECT_EQ(Findings(lines).at("bad-rounds"), "0") << shown;
}

TEST_F(ServiceAuthentication, UnauthenticatedFramesAreLimited)
{
    const std::map<std::string, std::string> f = Findings(Python(s_limits));
    // One byte over the JSON limit closes the connection without a reply, while a frame exactly at
    // the limit is read and gets the ordinary 517.
    EXPECT_EQ(f.at("over-closed"), "True");
    EXPECT_EQ(f.at("at-limit"), "517");
    // The refused frame costs only its own connection: this one was open at the same time and
    // still gets its answer.
    EXPECT_EQ(f.at("other"), "517");
    // 17 empty attachments break the limit on their number although they carry no bytes; the 16 of
    // the next check are still read and answered with 517.
    EXPECT_EQ(f.at("many-blobs-closed"), "True");
    EXPECT_EQ(f.at("sixteen-blobs"), "517");
    // Just two attachments, so it is their total size that closes this connection.
    EXPECT_EQ(f.at("heavy-blobs-closed"), "True");
    // Once the peer has authenticated, the same connection may send a 2 MiB pad and, in the next
    // check, 18 attachments of more than 2 MiB together. Both are handed on, so the limits hold
    // only before authentication.
    EXPECT_EQ(f.at("authenticated-large"), "handed");
    EXPECT_EQ(f.at("authenticated-blobs"), "handed");
}
