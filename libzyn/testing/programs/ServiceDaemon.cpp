// A stand-in service program for the service manager's tests: runs until a
// signal ends it. Started as "...stubborn..." it ignores SIGTERM, so that
// only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 0 && std::strstr(argv[0], "stubborn") != nullptr)
        ::signal(SIGTERM, SIG_IGN);
    for (;;)
        ::pause();
}
