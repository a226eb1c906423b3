#pragma once

#include <map>
#include <string>

#include "Zyn/Environment/HostInfo.h"

#include "ZynTest/RunProgram.h"

// The start of the Python programs that run the built host (Tollimer) in a
// private directory set: argv holds the build's bin directory and a work
// directory; the host gets the stand-in's authority, a free port and
// CRITICAL logging, and the program waits until it listens (started through
// HOST_WRAPPER when the program sets that list first). It defines BIN,
// WORK, port, log(), host, authority and appliance for what follows.
static const char kTestHostStartPy[] = R"PY(
import os, shutil, signal, socket, subprocess, sys, threading, time
sys.path.insert(0, r")PY" ZYN_APPLIANCE_DIR R"PY(")
from standin import certs, client, commands
BIN, WORK = sys.argv[1], sys.argv[2]
agent = os.path.join(WORK, "agent")
os.makedirs(agent)
for name in os.listdir(BIN):
    if name == "Tollimer" or name.endswith(".so"):
        shutil.copy2(os.path.join(BIN, name), agent)
ca_dir = os.path.join(WORK, "ca")
os.makedirs(ca_dir)
authority, appliance = certs.make_standin_set(ca_dir)
shutil.copy2(os.path.join(ca_dir, "ca.crt"), agent)
args = [os.path.join(agent, "Tollimer")]
for name in ("config", "log", "database", "temp", "resources", "parts"):
    os.makedirs(os.path.join(WORK, name))
    args.append("-%s=%s" % (name, os.path.join(WORK, name)))
probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
with open(os.path.join(WORK, "config", "config.ini"), "w") as f:
    f.write("[configuration]\nport=%d\ndebugOutput=CRITICAL\n" % port)
log_path = os.path.join(WORK, "log", "kvtrace.txt")
def log():
    try:
        with open(log_path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
# A program may set HOST_WRAPPER before this text (prlimit, say) to start
# the host through it.
host = subprocess.Popen(globals().get("HOST_WRAPPER", []) + args, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE)
deadline = time.monotonic() + 60
while "Listening on " not in log() and time.monotonic() < deadline and host.poll() is None:
    time.sleep(0.02)
)PY";

// The key=value lines such a program prints; a key printed twice keeps its
// last value.
inline std::map<std::string, std::string> KeyValues(const std::string& output)
{
    std::map<std::string, std::string> values;
    for (const std::string& line : ZynTest::Lines(output))
    {
        const std::string::size_type eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The build's bin directory, where the host and its libraries are: the first
// argument of such a program.
inline std::string HostBinDirectory()
{
    return Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath() + "/../bin";
}
