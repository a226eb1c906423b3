// A stand-in for the agent's installer in the self-upgrade tests. It appends
// one record of its run to the file named by AGENT_TOOL_INSTALLER_RECORD:
//
//   run
//   pid <its pid>
//   uid <its real uid>
//   session_leader <1 when it leads its own session>
//   exe <the file it runs from>
//   sha1 <the SHA-1 of that file's bytes>
//   arg <each argument, one line each>
//   end
//
// and exits with 0. The tests append padding to a copy of it: trailing bytes
// do not keep it from running.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Zyn/Crypto/YSha1Hasher.h"

int main(int argc, char** argv)
{
    const char* record = std::getenv("AGENT_TOOL_INSTALLER_RECORD");
    if (record == nullptr)
        return 2;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 3;
    exe[n] = '\0';
    std::ifstream in(exe, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string content = bytes.str();

    std::ostringstream text;
    text << "run\n"
         << "pid " << ::getpid() << "\n"
         << "uid " << ::getuid() << "\n"
         << "session_leader " << (::getsid(0) == ::getpid() ? 1 : 0) << "\n"
         << "exe " << exe << "\n"
         << "sha1 " << Zyn::Crypto::Sha1(content.data(), content.size()).AsHex() << "\n";
    for (int i = 1; i < argc; ++i)
        text << "arg " << argv[i] << "\n";
    text << "end\n";
    // One write of the whole record: a reader sees all of it or none.
    const std::string out = text.str();
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        return 4;
    ::close(fd);
    return 0;
}
