// The session's command filter: every command in each authentication state,
// over plain TCP and TLS, answered by the session, handed on or refused with
// 517, driven by the appliance stand-in.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AuthTestSupport.h"

namespace
{
// Prints "<state> <method> <outcome>" for every command in every state.
const char* const s_admission = R"(
METHODS = ["agent_auth_identify", "agent_auth_verify", "agent_auth_2way_identify",
           "agent_auth_2way_verify", "agent_ping", "agent_version", "reconnect_session_new",
           "reconnect_session_attach", "agent_auth_request_cert", "agent_auth_exchange_cert",
           "agent_auth_symmetric_key_get", "stream_pieces_get", "stream_set_database_ids",
           "stream_database_commit", "agent_tool_profile_put", "agent_tool_profile_delete_key",
           "agent_tool_profile_delete_section", "encryption_cipher_set", "job_create",
           "agent_tool_profile_get"]

def sweep(state, conn):
    for method in METHODS:
        print(state, method, outcome(conn.call(method, {}, check=False)), flush=True)

# The basic set: unauthenticated and one-way, plain and TLS.
with Agent("NONE") as agent:
    with agent.connect() as conn:
        sweep("U-plain", conn)
    with agent.connect() as conn:
        one_way(conn)
        sweep("1B-plain", conn)
    # Nothing of the earlier session carries over to a new connection.
    with agent.connect() as conn:
        print("again-plain agent_ping", outcome(conn.call("agent_ping", check=False)))
with Agent("ECDHE_AES128") as agent:
    with agent.connect(APPLIANCE) as conn:
        sweep("U-tls", conn)
    with agent.connect(APPLIANCE) as conn:
        one_way(conn)
        sweep("1B-tls", conn)

# The paired set.
with Agent("NONE") as agent:
    pairing = pair(agent)
    with agent.connect(APPLIANCE) as conn:
        one_way(conn)
        sweep("1T-tls", conn)
    with agent.connect(pairing) as conn:
        sweep("2-tls", conn)
    # A CA-signed certificate equal to nothing stored stays unauthenticated.
    with agent.connect(APPLIANCE) as conn:
        print("ca-signed-tls agent_ping", outcome(conn.call("agent_ping", check=False)))
with Agent("NONE") as agent:
    with agent.connect() as conn:
        one_way(conn)
        sweep("1T-plain", conn)
    with agent.connect() as conn:
        two_way(conn, pairing)
        sweep("2-plain", conn)
)";

// The admission rules by command group and state.
std::string Expected(const std::string& state, const std::string& method)
{
    // A state such as "1B-tls" carries two facts: the transport after the dash and the
    // authentication level before it, here "1B".
    const bool tls = state.find("tls") != std::string::npos;
    const std::string level = state.substr(0, state.find('-'));
    // Picks the outcome for the level in the order U, 1B, 1T, 2. The last argument is the
    // fallback, so a mistyped level would be judged as "2".
    auto byState = [&](const char* u, const char* b, const char* t, const char* two) {
        return std::string(level == "U" ? u : level == "1B" ? b : level == "1T" ? t : two);
    };
    // Authentication has to be able to start, or start again, from any state, so these two don't
    // depend on level or transport.
    if (method == "agent_auth_identify" || method == "agent_auth_verify")
        return "answered";
    // The transport decides here. On plain TCP the session answers these in all four states; over
    // TLS they are refused at U and 1T and handed on at 1B and 2.
    if (method == "agent_auth_2way_identify" || method == "agent_auth_2way_verify")
        return tls ? byState("517", "handed", "517", "handed") : "answered";
    // Any proved identity is enough, whether or not the agent is paired.
    if (method == "agent_ping" || method == "agent_version" || method == "reconnect_session_new" ||
        method == "reconnect_session_attach")
        return byState("517", "handed", "handed", "handed");
    // The session answers these for a one-way peer only while the agent is unpaired. Once it is
    // paired, 1T gets 517, so a one-way session can't replace the pairing.
    if (method == "agent_auth_request_cert" || method == "agent_auth_exchange_cert")
        return byState("517", "answered", "517", "handed");
    // The one command of the table that needs level 2 and is then answered by the session itself
    // rather than handed on.
    if (method == "agent_auth_symmetric_key_get")
        return byState("517", "517", "517", "answered");
    // One-way authentication suffices before pairing; afterwards the same login is refused and
    // level 2 is needed.
    if (method == "job_create" || method == "agent_tool_profile_get")
        return byState("517", "handed", "517", "handed");
    // The strictest group is also the default: a method not named above is expected to need level
    // 2.
    return byState("517", "517", "517", "handed");
}
} // namespace

// Adds nothing to the base fixture; the class gives these tests their own suite name.
class ServiceAdmission : public AuthTest::AuthAgentTest
{
};

TEST_F(ServiceAdmission, EveryCommandInEveryStateAsTheTableSays)
{
    // Findings keys each printed line by all but its last word, so "U-plain agent_ping 517" is
    // found under "U-plain agent_ping" with the value "517".
    const std::map<std::string, std::string> findings = Findings(Python(s_admission));
    // The order is free, since results are looked up by name. The script itself must sweep the 1B
    // states before it pairs the agent and the 1T and 2 states afterwards.
    const std::vector<std::string> states = {"U-plain", "1B-plain", "1T-plain", "2-plain",
                                             "U-tls",   "1B-tls",   "1T-tls",   "2-tls"};
    // Must name the same commands as METHODS in the script. A name added only here fails the
    // lookup, while one added only there is swept but not checked. With 20 methods and 8 states,
    // 160 outcomes are compared.
    const std::vector<std::string> methods = {"agent_auth_identify",
                                              "agent_auth_verify",
                                              "agent_auth_2way_identify",
                                              "agent_auth_2way_verify",
                                              "agent_ping",
                                              "agent_version",
                                              "reconnect_session_new",
                                              "reconnect_session_attach",
                                              "agent_auth_request_cert",
                                              "agent_auth_exchange_cert",
                                              "agent_auth_symmetric_key_get",
                                              "stream_pieces_get",
                                              "stream_set_database_ids",
                                              "stream_database_commit",
                                              "agent_tool_profile_put",
                                              "agent_tool_profile_delete_key",
                                              "agent_tool_profile_delete_section",
                                              "encryption_cipher_set",
                                              "job_create",
                                              "agent_tool_profile_get"};
    for (const std::string& state : states)
        for (const std::string& method : methods)
        {
            const auto found = findings.find(state + " " + method);
            // Stops the test when the script printed no such line, because the next line
            // dereferences the iterator.
            ASSERT_NE(found, findings.end()) << state << " " << method;
            EXPECT_EQ(found->second, Expected(state, method)) << state << " " << method;
        }
    // This connection opens after another one to the same agent has authenticated, so 517 shows
    // that the level belongs to the connection and not to the agent.
    EXPECT_EQ(findings.at("again-plain agent_ping"), "517");
    EXPECT_EQ(findings.at("ca-signed-tls agent_ping"), "517");
}
