// A program the process tests start in roles they cannot play from inside a
// test: the caller and the elevated side of an elevated relaunch, and a
// program that daemonises itself.
//
//   ProcessHelper relaunch <record> <status> [args...]
//     Not elevated: leaves the terminal's session, relaunches itself
//     elevated with exactly its own arguments, waits, and prints "status N"
//     (or "error CODE" when the elevation fails). Elevated: writes its
//     effective user id and arguments to <record> and exits with <status>.
//   ProcessHelper daemonize <record> keep|drop [args...]
//     Daemonises itself with the extra arguments "daemonized" <record>; the
//     new process writes its parent's id and arguments to <record>.
//   ProcessHelper self delete|replace
//     Deletes its own executable (or puts a copy in its place, as an upgrade
//     does), then prints the path GetPathToSelf gives ("error CODE" when it
//     raises).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Zyn/Application/Daemonize.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "Zyn/Exception/YError.h"

namespace
{

class YHelperMain : public Zyn::Application::YMain
{
public:
    YHelperMain(int argc, char** argv)
        : YMain(argc, argv)
    {
    }

    void Main() override {}
};

// Writes a header line and then each argument from index 1 on, one a line.
void Record(const std::string& path, const std::string& header, int argc, char** argv)
{
    std::ofstream out(path + ".tmp");
    out << header << "\n";
    for (int i = 1; i < argc; ++i)
        out << argv[i] << "\n";
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

int Relaunch(int argc, char** argv)
{
    if (Zyn::Environment::IsProcessElevated())
    {
        Record(argv[2], "euid " + std::to_string(::geteuid()), argc, argv);
        return std::atoi(argv[3]);
    }
    // Without a controlling terminal nothing can ask for a password.
    ::setsid();
    std::vector<Zyn::YString> arguments(argv + 1, argv + argc);
    try
    {
        const unsigned int status = Zyn::Environment::ExecuteProcessElevated(
            Zyn::Environment::GetPathToSelf(), arguments, true);
        std::printf("status %u\n", status);
    }
    catch (const Zyn::Exception::YError& e)
    {
        std::printf("error %d\n", static_cast<int>(e.GetCcode()));
    }
    return 0;
}

int Daemonize(int argc, char** argv)
{
    YHelperMain main(argc, argv);
    Zyn::Application::Daemonize(std::string(argv[3]) == "keep", {"daemonized", argv[2]});
}

int Self(char** argv)
{
    const Zyn::YString before = Zyn::Environment::GetPathToSelf().AsUnixPath();
    if (std::string(argv[2]) == "replace")
    {
        const std::string copy = before + ".new";
        {
            std::ifstream in(before, std::ios::binary);
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf();
        }
        std::rename(copy.c_str(), before.c_str());
    }
    else
    {
        ::unlink(before.c_str());
    }
    try
    {
        std::printf("%s\n", Zyn::Environment::GetPathToSelf().AsUnixPath().c_str());
    }
    catch (const Zyn::Exception::YError& e)
    {
        std::printf("error %d\n", static_cast<int>(e.GetCcode()));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[argc - 2]) == "daemonized")
    {
        Record(argv[argc - 1], "ppid " + std::to_string(::getppid()), argc, argv);
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "relaunch")
        return Relaunch(argc, argv);
    if (argc >= 4 && std::string(argv[1]) == "daemonize")
        return Daemonize(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "self")
        return Self(argv);
    std::fprintf(stderr,
                 "usage: ProcessHelper relaunch|daemonize <record> ... | self delete|replace\n");
    return 2;
}
