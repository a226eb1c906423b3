/*
 * Starts a script as the leader of its own process group, gathers its output through a pipe and
 * ends what is left of the group before the result or the error goes to the caller. RunScript
 * first lets EndOrphanedScripts clear up after agents that are gone, then spawns, writes a record
 * and loops over output, exit, cancellation and time-out. Processes are identified through /proc
 * by ReadStat and GroupMembers, and EndGroup does the signalling. The record files are the state
 * shared between agent runs. The order at the end matters: the group is ended while the leader is
 * still unreaped, then the leader is reaped, then the record is removed.
 */
#include "Corvane/Object/YScriptRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Corvane/Core/JobLog.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/YUnxHandle.h"

extern char** environ;

using namespace Corvane::Jobs;

namespace Corvane
{
namespace Object
{
const char kScriptRecordDirectory[] = "running-scripts";
const Zyn::Time::YDuration kScriptKillGrace(Zyn::Time::PRECISION_SECOND, 3);
// Comes to 5 seconds, 2 plus the 3 of the grace. The grace has to be defined above this line,
// because objects in one file are initialised from top to bottom.
const Zyn::Time::YDuration kShutdownWaitForJobs =
    Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 2) + kScriptKillGrace;

namespace
{
const char kSourceFile[] = "Corvane/Object/YScriptRunner";
const char kRecordPrefix[] = "script-";
const char kRecordSuffix[] = ".run";
constexpr int kPollSliceMs = 100;

// A monotonic clock, so that setting the system time neither shortens nor stretches a time-out or
// the grace.
typedef std::chrono::steady_clock Clock;

// What /proc tells of a process: its group and its start time in clock
// ticks since boot (the pair names a process across pid reuse).
struct ProcessStat
{
    bool found = false;
    pid_t group = 0;
    unsigned long long startTime = 0;
    std::string name;
};

// Test found before using the rest: it stays false for a missing process, a zombie or a malformed
// line, and group may already be filled when the start time fails to parse.
ProcessStat ReadStat(pid_t pid)
{
    ProcessStat stat;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text))
        return stat;
    // The name is in parentheses and may hold anything, ")" included.
    const std::string::size_type open = text.find('(');
    // The last ")" closes the name. For "12 (a) b) S 1 12 ..." the name is "a) b" and the fields
    // start at "S"; stopping at the first ")" would shift every field.
    const std::string::size_type close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // state, ppid, pgrp, ... starttime is field 22 of the whole line.
    std::vector<std::string> fields;
    while (rest >> field)
        fields.push_back(field);
    // The list starts at field 3 of the line, so field n sits at index n - 3: the group (field 5)
    // at index 2, the start time (field 22) at index 19. Hence at least 20 entries are needed.
    if (fields.size() < 20)
        return stat;
    // A zombie has ended: it counts as gone.
    if (fields[0] == "Z" || fields[0] == "X")
        return stat;
    try
    {
        stat.group = static_cast<pid_t>(std::stol(fields[2]));
        stat.startTime = std::stoull(fields[19]);
    }
    catch (const std::exception&)
    {
        return stat;
    }
    stat.found = true;
    return stat;
}

// The live processes of the group other than except, with their names.
std::vector<std::pair<pid_t, std::string>> GroupMembers(pid_t group, pid_t except)
{
    std::vector<std::pair<pid_t, std::string>> members;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return members;
    while (dirent* entry = ::readdir(dir))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Takes only entries whose whole name is a positive number, which skips "self" or
        // "meminfo". Since 0 is dropped here anyway, passing 0 as except leaves no process out.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == except)
            continue;
        const ProcessStat stat = ReadStat(static_cast<pid_t>(pid));
        if (stat.found && stat.group == group)
            members.emplace_back(static_cast<pid_t>(pid), stat.name);
    }
    ::closedir(dir);
    return members;
}

// Ends what lives in the group besides its (ended or running) leader:
// SIGTERM, SIGKILL once the grace has passed. The group's id stays ours
// while its leader is not reaped, or while any member lives.
void EndGroup(pid_t group, pid_t leader, bool leaderRunning)
{
    ::kill(-group, SIGTERM);
    // The grace counts from the SIGTERM just sent. The loop below returns as soon as the group is
    // seen to be empty, so SIGKILL goes out only when the whole grace has run down.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::nanoseconds(kScriptKillGrace.AsNanoseconds());
    while (Clock::now() < deadline)
    {
        bool leaderLeft = false;
        if (leaderRunning)
        {
            siginfo_t info = {};
            // WNOWAIT looks at the exit without reaping, which leaves the final waitpid to
            // RunScript and keeps the group's id taken. With WNOHANG the call also returns 0 for a
            // leader still running, with si_pid left at 0, hence the comparison.
            if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == leader)
                leaderRunning = false;
            else
                leaderLeft = true;
        }
        // GroupMembers is told to leave the leader out, so a leader that was running on entry is
        // followed through leaderLeft instead.
        if (!leaderLeft && GroupMembers(group, leader).empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-group, SIGKILL);
}

// Gives for example "4321 (sh), 4330 (sleep)".
Zyn::YString Describe(const std::vector<std::pair<pid_t, std::string>>& members)
{
    Zyn::YStream text;
    bool first = true;
    for (const auto& member : members)
    {
        text << (first ? "" : ", ") << static_cast<long long>(member.first) << " ("
             << Zyn::YString(member.second) << ")";
        first = false;
    }
    return Zyn::YString(text);
}

void Log(const ScriptRequest& request, const Zyn::YString& line)
{
    // The log is optional, and calling an empty boost::function would throw.
    if (request.log)
        request.log(line);
}

// The record of a running script: its group and start time, and the agent
// process that started it with its start time.
struct Record
{
    long long group = 0;
    unsigned long long groupStart = 0;
    long long agent = 0;
    unsigned long long agentStart = 0;
};

bool ParseRecord(const std::string& text, Record& record)
{
    std::istringstream in(text);
    // Reads the fields in the order WriteRecord puts them: "4321 88001 4000 5000" is group 4321
    // started at 88001, agent 4000 started at 5000. The group must be above 1 because it ends up
    // negated in kill(): -1 would signal every process the agent may signal, and 0 the agent's own
    // group.
    return static_cast<bool>(in >> record.group >> record.groupStart >> record.agent >>
                             record.agentStart) &&
           record.group > 1 && record.agent > 0;
}

// The record directory, made when missing (0700), opened without following
// a link and refused unless it is a directory of ours that no one else may
// write into.
Zyn::Util::YUnxHandle OpenRecordDirectory(const Zyn::File::YPath& directory)
{
    const std::string path = directory.AsUnixPath().c_str();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Zyn::Util::YUnxHandle();
    Zyn::Util::YUnxHandle handle(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), true);
    if (!handle.IsValid())
        return Zyn::Util::YUnxHandle();
    struct stat st = {};
    // Checked on the open descriptor, so the answer holds for the very directory that openat and
    // unlinkat use later, even if the path is renamed meanwhile. Mode 0755 passes; 0775 is refused
    // for its group write bit.
    if (::fstat(handle.GetDescriptor(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return Zyn::Util::YUnxHandle();
    return handle;
}

std::string RecordName(pid_t group)
{
    // Agent 4000 with group 4321 gives "script-4000-4321.run". RunScript builds the name again to
    // remove the record, and EndOrphanedScripts finds records by the prefix and suffix, so all
    // three depend on this form.
    return std::string(kRecordPrefix) + std::to_string(::getpid()) + "-" + std::to_string(group) +
           kRecordSuffix;
}

void WriteRecord(int directory, pid_t group, unsigned long long groupStart)
{
    const std::string name = RecordName(group);
    Zyn::Util::YUnxHandle file(::openat(directory, name.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                        0600),
                               true);
    // The record is best effort: when it cannot be created, the script simply runs without one.
    if (!file.IsValid())
        return;
    const std::string text = std::to_string(group) + " " + std::to_string(groupStart) + " " +
                             std::to_string(::getpid()) + " " +
                             std::to_string(ReadStat(::getpid()).startTime) + "\n";
    const ssize_t written = ::write(file.GetDescriptor(), text.data(), text.size());
    (void)written;
    ::fsync(file.GetDescriptor());
}

Zyn::Exception::YError ScriptError(unsigned int code, unsigned int line, const Zyn::YString& text)
{
    return MakeJobError(code, kSourceFile, line, "RunScript", text);
}
} // namespace

unsigned int EndOrphanedScripts(const Zyn::File::YPath& recordDirectory,
                                const boost::function<void(const Zyn::YString&)>& log)
{
    Zyn::Util::YUnxHandle directory = OpenRecordDirectory(recordDirectory);
    if (!directory.IsValid())
        return 0;
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // the original stays open for the openat and unlinkat calls below.
    const int listing = ::dup(directory.GetDescriptor());
    if (listing < 0)
        return 0;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr)
    {
        ::close(listing);
        return 0;
    }
    // Names are gathered before anything is handled, so no entry is removed while the directory is
    // still being read.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(kRecordPrefix), kRecordPrefix) == 0 &&
            name.size() > std::strlen(kRecordSuffix) &&
            name.compare(name.size() - std::strlen(kRecordSuffix), std::string::npos,
                         kRecordSuffix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);

    unsigned int ended = 0;
    for (const std::string& name : names)
    {
        Zyn::Util::YUnxHandle file(
            ::openat(directory.GetDescriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
            true);
        if (!file.IsValid())
            continue;
        struct stat st = {};
        char buffer[256] = {};
        // Anything but a regular file owned by the agent's user counts as -1, and so goes the way
        // of a record that cannot be parsed.
        const ssize_t n = ::fstat(file.GetDescriptor(), &st) == 0 && S_ISREG(st.st_mode) &&
                                  st.st_uid == ::geteuid()
                              ? ::read(file.GetDescriptor(), buffer, sizeof(buffer) - 1)
                              : -1;
        Record record;
        if (n <= 0 || !ParseRecord(std::string(buffer, static_cast<std::size_t>(n)), record))
        {
            ::unlinkat(directory.GetDescriptor(), name.c_str(), 0);
            continue;
        }
        // A record of an agent that still runs (this one among them) belongs
        // to a script that runs now.
        const ProcessStat agent = ReadStat(static_cast<pid_t>(record.agent));
        // The pid alone would not do: after a restart another process may have pid 4000, but with
        // a start time other than the recorded 5000, and the record is then stale.
        if (agent.found && agent.startTime == record.agentStart)
            continue;
        const pid_t group = static_cast<pid_t>(record.group);
        // A group id is not given out again while any member of the group
        // lives; a process that now leads a group of that id and started at
        // another time is someone else's.
        const ProcessStat leader = ReadStat(group);
        // With 88001 recorded, a live leader 4321 that started at 99500 is a stranger: nothing is
        // signalled and only the record goes. When no live leader is found, the members still in
        // the group are the script's own.
        const bool reused = leader.found && leader.startTime != record.groupStart;
        const std::vector<std::pair<pid_t, std::string>> members =
            reused ? std::vector<std::pair<pid_t, std::string>>() : GroupMembers(group, 0);
        if (!members.empty())
        {
            if (log)
                log("Ending the script process group " + Zyn::YString(std::to_string(group)) +
                    " left by a stopped agent: " + Describe(members));
            EndGroup(group, group, false);
            ++ended;
        }
        ::unlinkat(directory.GetDescriptor(), name.c_str(), 0);
    }
    return ended;
}

ScriptResult RunScript(const ScriptRequest& request)
{
    Zyn::Util::YUnxHandle records;
    // An empty path turns off both the sweep and the record. If the directory is refused, records
    // stays invalid and the script runs unrecorded.
    if (!request.recordDirectory.AsUnixPath().empty())
    {
        EndOrphanedScripts(request.recordDirectory, request.log);
        records = OpenRecordDirectory(request.recordDirectory);
    }

    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started by other threads; a stray copy of the
    // write end would hold the pipe open after the script is gone. The copies made on descriptors
    // 1 and 2 do not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ScriptError(Zyn::ZYNERR_PROCESS_FAILURE, __LINE__,
                          "Cannot make a pipe for the " + request.word +
                              " script: " + Zyn::YString(std::strerror(errno)));
    Zyn::Util::YUnxHandle readEnd(fds[0], true);
    Zyn::Util::YUnxHandle writeEnd(fds[1], true);

    // The actions run in the child in the order added: the pipe must be on 1 and 2 before
    // everything from 3 up is closed.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals survive an exec. Without the empty mask and the default
    // dispositions, a script could start out deaf to the SIGTERM that EndGroup relies on.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);

    const std::string program = request.program.AsUnixPath().c_str();
    std::vector<std::string> texts;
    texts.push_back(program);
    for (const Zyn::YString& argument : request.arguments)
        texts.push_back(argument.c_str());
    std::vector<char*> argv;
    // argv points into the strings of texts, so it is filled only after texts is complete; a later
    // push_back could move the strings and leave the pointers dangling.
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Process group 0 in the attributes makes the child's pid its group id too, which is why pid
    // serves as both below. There is no PATH search, and an error comes back as the return value,
    // not in errno.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // As long as the agent holds a write end itself, read would never report the end of the pipe.
    writeEnd.Close();
    if (spawned != 0)
        throw ScriptError(Zyn::ZYNERR_PROCESS_FAILURE, __LINE__,
                          "Cannot start the " + request.word + " script " + Zyn::YString(program) +
                              ": " + Zyn::YString(std::strerror(spawned)));

    Zyn::YString recordName;
    if (records.IsValid())
    {
        // Can only follow the spawn, as the group id is the new pid. A script that has already
        // ended gives start time 0, which matches no later leader of that id.
        WriteRecord(records.GetDescriptor(), pid, ReadStat(pid).startTime);
        recordName = RecordName(pid);
    }

    ::fcntl(readEnd.GetDescriptor(), F_SETFL,
            ::fcntl(readEnd.GetDescriptor(), F_GETFL) | O_NONBLOCK);
    std::string output;
    bool pipeEnded = false;
    // Reads until the pipe is empty or ended, which needs the non-blocking mode set above. Returns
    // false only when a chunk would pass the cap, and drops that chunk: with a cap of 10 and 8
    // bytes held, 2 more fit and 3 do not. The cap also stops the loop for a script that writes
    // without pause.
    const auto drain = [&]() -> bool {
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = ::read(readEnd.GetDescriptor(), buffer, sizeof(buffer));
            if (n > 0)
            {
                if (output.size() + static_cast<std::size_t>(n) > request.outputCap)
                    return false;
                output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                pipeEnded = true;
            return true;
        }
    };

    const bool limited = request.timeout.AsNanoseconds() != 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::nanoseconds(request.timeout.AsNanoseconds());
    // Failures are noted here and thrown only near the end, so that the group is ended, the leader
    // reaped and the record removed first.
    unsigned int failureCode = 0;
    Zyn::YString failure;
    siginfo_t ended = {};
    for (;;)
    {
        if (!drain())
        {
            failureCode = Zyn::ZYNERR_OVERFLOW;
            failure = "Output of the " + request.word + " script " + Zyn::YString(program) +
                      " passed the cap of " + Zyn::YString(std::to_string(request.outputCap)) +
                      " bytes";
            break;
        }
        ended = siginfo_t();
        // Asked before cancellation and time-out, so a script seen to have ended counts as
        // finished even if either is due in the same turn. WNOWAIT leaves it a zombie, which
        // reserves its pid as group id for the cleanup below.
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid)
            break;
        if (request.isCancelled && request.isCancelled())
        {
            failureCode = kErrorJobCancelled;
            failure = "The " + request.word + " script " + Zyn::YString(program) +
                      " was ended because its job was cancelled";
            break;
        }
        if (limited && Clock::now() >= deadline)
        {
            Zyn::YStream text;
            text << "The " << request.word << " script " << Zyn::YString(program)
                 << " timed out after " << request.timeout;
            failureCode = Zyn::ZYNERR_PROCESS_TIMEOUT;
            failure = Zyn::YString(text);
            break;
        }
        // Output or the closing of the pipe wakes the poll early. Once the pipe has ended it would
        // report ready at once and the loop would spin, so poll then gets no descriptor and merely
        // waits; a turn takes about 100 + 25 ms.
        pollfd fd{readEnd.GetDescriptor(), POLLIN, 0};
        ::poll(&fd, pipeEnded ? 0 : 1, kPollSliceMs);
        if (pipeEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs / 4));
    }

    ScriptResult result;
    if (failureCode != 0)
    {
        Log(request, failure + "; ending its process group");
        EndGroup(pid, pid, true);
    }
    else
    {
        const std::vector<std::pair<pid_t, std::string>> left = GroupMembers(pid, pid);
        if (!left.empty())
        {
            result.leftovers = static_cast<unsigned int>(left.size());
            Log(request, "The " + request.word + " script left processes running in its group: " +
                             Describe(left) + "; ending them");
            // The leader's exit was seen by waitid above, so only the others are waited for.
            EndGroup(pid, pid, false);
        }
    }
    int status = 0;
    // Reaping frees the pid for reuse, so nothing may signal the group after this point.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // Removed only once the group has been dealt with: an agent killed earlier leaves the record
    // behind for the next sweep.
    if (records.IsValid() && !recordName.empty())
        ::unlinkat(records.GetDescriptor(), recordName.c_str(), 0);
    // What the group wrote before it ended; a process that left the group
    // and keeps the pipe open is not waited for long.
    const Clock::time_point drainDeadline = Clock::now() + std::chrono::seconds(1);
    // The loop's last drain came before the exit was noticed, so output may still be in the pipe.
    // A failed run skips this, since its output is not returned.
    while (failureCode == 0 && !pipeEnded && Clock::now() < drainDeadline)
    {
        // The cap holds here as well, so late output can still turn a finished run into an error.
        if (!drain())
        {
            failureCode = Zyn::ZYNERR_OVERFLOW;
            failure = "Output of the " + request.word + " script " + Zyn::YString(program) +
                      " passed the cap of " + Zyn::YString(std::to_string(request.outputCap)) +
                      " bytes";
            break;
        }
        pollfd fd{readEnd.GetDescriptor(), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    if (failureCode != 0)
        throw ScriptError(failureCode, __LINE__, failure);

    result.exitCode =
        WIFEXITED(status) ? static_cast<unsigned int>(WEXITSTATUS(status)) : 0xFFFFFFFFu;
    std::string::size_type start = 0;
    // "a\n\nb" gives "a", "" and "b". A final newline adds no empty line: after "a\n" start equals
    // the size and the loop ends.
    while (start < output.size())
    {
        std::string::size_type end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        result.output.push_back(Zyn::YString(output.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}
} // namespace Object
} // namespace Corvane
