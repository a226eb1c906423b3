#pragma once

// Shared by the session tests: the agent side is the AuthAgent helper
// (authenticated sessions in front of a stage that only says what reached
// it), copied into a private directory beside a "ca.crt" made by `openssl
// req`; the appliance side is the Python stand-in, driven by a script that
// starts and stops the helper itself and prints one line per finding.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace AuthTest
{
// Imported by every driver script: argv[1] is the helper, argv[2] the
// private directory, which holds "ca.crt"/"ca.key" and "appliance.crt"/
// "appliance.key" (RSA, CN "Stand-in Appliance", serialNumber SIM0000001).
const char* const s_prelude = R"(
import base64, json, os, subprocess, sys, threading, time
sys.path.insert(0, r")" ZYN_APPLIANCE_DIR R"(")
from standin import certs, client, commands
AGENT, DIR = sys.argv[1], sys.argv[2]
AUTHORITY = certs.Identity.load(os.path.join(DIR, "ca.crt"), os.path.join(DIR, "ca.key"))
APPLIANCE = certs.Identity.load(os.path.join(DIR, "appliance.crt"), os.path.join(DIR, "appliance.key"))

def path(name):
    return os.path.join(DIR, name)

class Agent:
    def __init__(self, cipher="NONE", trusted=None):
        args = [AGENT, cipher] + ([] if trusted is None else [trusted])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "PORT":
            raise RuntimeError("the agent did not start: %r" % (line,))
        self.port = int(line[1])
    def connect(self, identity=None, suite=client.DEFAULT_SUITE, tls=None):
        tls = identity is not None if tls is None else tls
        context = None
        if tls:
            context = client.tls_context(identity.cert_path, identity.key_path, suite) if identity \
                else client.tls_context(suite=suite)
        return client.Connection("127.0.0.1", self.port, context)
    def reset(self):
        self.proc.stdin.write("reset\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "PORT":
            raise RuntimeError("the agent did not reset: %r" % (line,))
        self.port = int(line[1])
    def stop(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=30) != 0:
            raise RuntimeError("the agent exited with %d" % self.proc.returncode)
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.stop()

def code(reply):
    return reply.error.ccode if reply.error else 0

# "517", "handed" (the next stage had it) or "answered" (the session itself).
def outcome(reply):
    if code(reply) == 517:
        return "517"
    if code(reply) == 0 and reply.result.get("handed_on") is True:
        return "handed"
    return "answered"

def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, stdout=subprocess.PIPE,
                          check=True).stdout

# The challenge opened by the openssl tool (PKCS#1 v1.5), as the response.
def open_challenge(identity, challenge):
    plain = openssl("pkeyutl", "-decrypt", "-inkey", identity.key_path,
                    data=base64.b64decode(challenge))
    return base64.b64encode(plain).decode()

def one_way(conn, identity=APPLIANCE):
    challenge = commands.identify(conn, identity)
    reply = conn.call("agent_auth_verify", {"challenge_response": open_challenge(identity, challenge)})
    assert reply.result.get("auth_success") is True, reply.as_json()

def two_way(conn, pairing):
    challenge = commands.identify(conn, pairing, two_way=True)
    reply = conn.call("agent_auth_2way_verify",
                      {"challenge_response": open_challenge(pairing, challenge)})
    assert reply.result.get("auth_success") is True, reply.as_json()

# Pairs over a new plain connection to agent; the pairing identity.
def pair(agent):
    with agent.connect() as conn:
        one_way(conn)
        return commands.pair(conn, DIR)

def forget_pairing():
    for name in ("agent.crt", "agent.key", "qov.crt"):
        try:
            os.unlink(path("config/" + name))
        except FileNotFoundError:
            pass
)";

class AuthAgentTest : public ::testing::Test
{
protected:
    AuthAgentTest()
    {
        Run({"cp", std::string(ZYN_TEST_HELPER_DIR) + "/corvane_Core_helper_AuthAgent",
             Path("agent")});
        // The authority by the openssl tool; the appliance by the stand-in.
        Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
             "/CN=Session Test Authority", "-keyout", Path("ca.key"), "-out", Path("ca.crt")});
        Python(R"(
AUTHORITY = certs.Identity.load(path("ca.crt"), path("ca.key"))
certs.make_certificate(AUTHORITY, DIR, "appliance")
)",
               false);
    }

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    static std::string Run(const std::vector<std::string>& argv)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
        EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv[1] << "\n" << result.output;
        return result.output;
    }

    // Runs the script after the prelude; its output lines.
    std::vector<std::string> Python(const std::string& script, bool withAppliance = true)
    {
        std::string text = s_prelude;
        if (!withAppliance)
        {
            // The set is not made yet: stop the prelude before it loads it.
            text = text.substr(0, text.find("AUTHORITY = "));
            text += "def path(name):\n    return os.path.join(DIR, name)\n";
        }
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {ZynTest::PythonProgram(), "-c", text + script, Path("agent"), m_dir.Path()});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return ZynTest::Lines(result.output);
    }

    // Lines "<key> <value>" as a map.
    static std::map<std::string, std::string> Findings(const std::vector<std::string>& lines)
    {
        std::map<std::string, std::string> findings;
        for (const std::string& line : lines)
        {
            const std::string::size_type blank = line.rfind(' ');
            if (blank != std::string::npos)
                findings[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return findings;
    }

    std::string Log() const { return ZynTest::ReadFile(Path("kvtrace.txt")); }

    std::size_t LogCount(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : ZynTest::Lines(Log()))
            if (line.find(text) != std::string::npos)
                ++count;
        return count;
    }

    ZynTest::TempDir m_dir;
};
} // namespace AuthTest
