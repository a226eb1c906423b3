// Backup reads and restore writes beside an unprivileged user who owns the
// directories involved and races the calls from a second process.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/RestorePaths.h"
#include "zovIzizod/File/YFile.h"

namespace
{
using Backup::File::YFile;
using Backup::File::YWalkDirectory;
using Backup::File::YWalkEntry;
using Zyn::File::YPath;

// Has to match the ids in kAsNobody, so that files given to this id belong to the racing process.
constexpr unsigned int kNobody = 65534;

// Start of an argument list: setpriv switches to user and group 65534, drops the supplementary
// groups and then runs the program appended after it. Switching to another user needs root's
// rights.
const std::vector<std::string> kAsNobody{"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};

// The mode counts only when the file is created, and the umask is taken from it; a file already
// there is cut to zero length and keeps its mode and owner. A failed ASSERT returns from this
// helper, not from the calling test.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a check
// has to expect some content to show that the file is there.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    const ZynTest::ProgramResult listed = ZynTest::RunProgram({"ls", "-A", directory});
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// Goes by the prefix alone, so a name such as .restore-part-x counts here even though a restore
// would not make it.
std::vector<std::string> Temporaries(const std::string& directory)
{
    std::vector<std::string> found;
    for (const std::string& name : Names(directory))
        if (name.compare(0, std::strlen(Backup::File::kRestoreTemporaryPrefix),
                         Backup::File::kRestoreTemporaryPrefix) == 0)
            found.push_back(name);
    return found;
}

// Runs body in a child process and gives its exit status (a failed check
// there exits 1, a signal 128 and more).
template <typename F>
int InChild(F body)
{
    // The child works on a copy of the process, so static switches, mounts in a namespace of its
    // own, or a kill do not reach the parent's tests.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int status = 1;
        try
        {
            status = body();
        }
        catch (...)
        {
            // An exception must not leave this block: it would carry the child up into the test
            // runner, which would then go on in two processes. 3 reports it, and _exit ends the
            // child without running the exit handlers copied from the parent.
            status = 3;
        }
        ::_exit(status);
    }
    int status = 0;
    // A signal may interrupt the wait. Without another try, status would still be 0 and would read
    // as success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exchanges each directory d<i> of top with the link l<i> in a loop (as
// whoever runs it) until the stop file appears; prints the count.
const char* const kSwapper = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
top, stop, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pairs = [(os.path.join(top, "d%d" % i).encode(), os.path.join(top, "l%d" % i).encode())
         for i in range(count)]
swaps = 0
print("ready", flush=True)
while not os.path.exists(stop):
    for a, b in pairs:
        if libc.syscall(316, -100, a, -100, b, 2) == 0:
            swaps += 1
print(swaps, flush=True)
)";

class HostileUser : public ::testing::Test
{
protected:
    // The unprivileged process has to pass through this directory to reach the ones it owns, so
    // other users need search permission on it.
    void SetUp() override { ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0); }
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    ZynTest::TempDir m_dir;
};

// Walks top as the backup does: every directory below it by descriptor,
// every regular file opened and read through the walk. Gives what was read.
void WalkAndRead(const std::string& top, std::string& read, std::vector<std::string>& names)
{
    std::vector<std::shared_ptr<YWalkDirectory>> pending{YWalkDirectory::OpenTop(YPath(top))};
    while (!pending.empty())
    {
        // The copy keeps the directory alive after pop_back while its entries are read and its
        // children are pushed. Taking from the back makes the walk go depth first.
        std::shared_ptr<YWalkDirectory> directory = pending.back();
        pending.pop_back();
        YWalkEntry entry;
        while (directory->Next(entry))
        {
            // Passes over the entry and goes on, so one that could not be examined does not end
            // the walk.
            if (entry.IsErrorSet())
                continue;
            names.push_back(entry.name);
            try
            {
                if (entry.IsDirectory())
                {
                    pending.push_back(YWalkDirectory::OpenChild(entry));
                    continue;
                }
                YFile file;
                file.OpenAt(entry);
                char buffer[4096];
                for (unsigned int n; (n = file.Read(buffer, sizeof buffer)) != 0;)
                    read.append(buffer, n);
                // Links come through here too, since whatever is not a directory is opened as a
                // file. The target text added for them is a path that does not contain the marker,
                // so it cannot upset the search in the test below.
                read += file.ReadLinkTarget();
                file.Finish();
            }
            catch (const Zyn::Exception::YError&)
            {
                // A swapped entry is that entry's error.
            }
        }
    }
}

TEST_F(HostileUser, AWalkNeverReadsThroughADirectorySwappedForALink)
{
    // Stands in files below secret and nowhere in tree. The walk runs with rights that can read
    // it, so file modes would not stop it: the marker, or the name secret-marker, turning up means
    // that a swapped link was followed.
    const std::string marker = "root-only-marker-7f3a9c";
    const std::string secret = Path("secret");
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    // secret has a sub just as each d<i> does, so a step from d<i> into sub would work as well if
    // the link had taken the name by then.
    ASSERT_EQ(::mkdir((secret + "/sub").c_str(), 0700), 0);
    WriteFile(secret + "/secret-marker", marker, 0600);
    WriteFile(secret + "/sub/secret-marker", marker, 0600);
    const std::string top = Path("tree");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    constexpr int kCount = 4;
    // top is in the list because exchanging names takes write permission on the directory that
    // holds them.
    std::vector<std::string> owned{top};
    for (int i = 0; i < kCount; ++i)
    {
        const std::string d = top + "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
        WriteFile(d + "/sub/f", "mine");
        WriteFile(d + "/g", "mine");
        const std::string l = top + "/l" + std::to_string(i);
        ASSERT_EQ(::symlink(secret.c_str(), l.c_str()), 0);
        owned.insert(owned.end(), {d, d + "/sub", d + "/sub/f", d + "/g", l});
    }
    // lchown changes a link itself; chown would follow l<i> and give secret to the user.
    for (const std::string& path : owned)
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;

    const std::string stop = Path("stop");
    std::vector<std::string> racer(kAsNobody);
    racer.insert(racer.end(),
                 {ZynTest::PythonProgram(), "-c", kSwapper, top, stop, std::to_string(kCount)});
    ZynTest::BackgroundProgram swapper(racer);
    // Waits until the other process is running, so the walks do not finish before the swapping has
    // begun.
    ASSERT_EQ(swapper.ReadLine(), "ready");
    std::string read;
    std::vector<std::string> names;
    for (int round = 0; round < 300; ++round)
        WalkAndRead(top, read, names);
    // The swapper prints its count after it sees this file, so the file has to come before the
    // ReadLine that waits for the count. A count above zero shows that there was a race at all.
    WriteFile(stop, "");
    EXPECT_GT(std::stoul(swapper.ReadLine()), 0u);

    EXPECT_EQ(read.find(marker), std::string::npos);
    for (const std::string& name : names)
        EXPECT_NE(name, "secret-marker");
    // The walk did read the user's own files meanwhile.
    EXPECT_NE(read.find("mine"), std::string::npos);
}

TEST_F(HostileUser, AnEntryReplacedSinceTheWalkSawItIsThatEntrysError)
{
    const std::string top = Path("top");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    // (replaced before the open, replaced between the open and the first read)
    for (const bool beforeOpen : {true, false})
    {
        WriteFile(top + "/f", "listed");
        WriteFile(Path("other"), "someone else's");
        std::shared_ptr<YWalkDirectory> walk = YWalkDirectory::OpenTop(YPath(top));
        YWalkEntry entry;
        ASSERT_TRUE(walk->Next(entry));
        ASSERT_EQ(entry.name, "f");
        YFile file;
        // rename puts another file, with its own inode, at the listed name. Rewriting f in place
        // would keep the same inode and would not be a replacement.
        const auto replace = [&] {
            ASSERT_EQ(::rename(Path("other").c_str(), (top + "/f").c_str()), 0);
        };
        char buffer[64];
        // Replaced before the open, the file is refused by OpenAt; replaced after it, by the first
        // Read. Both give 27, the code that a plain backup open and read gives for a replaced
        // file.
        if (beforeOpen)
        {
            replace();
            EXPECT_EQ(ZynTest::ExpectYError([&] { file.OpenAt(entry); }).code, 27u);
            continue;
        }
        file.OpenAt(entry);
        replace();
        EXPECT_EQ(ZynTest::ExpectYError([&] { file.Read(buffer, sizeof buffer); }).code, 27u);
    }
    // A directory swapped for another directory, or for a link, is not
    // entered.
    for (const bool forALink : {false, true})
    {
        const std::string d = top + (forALink ? "/l" : "/d");
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        std::shared_ptr<YWalkDirectory> walk = YWalkDirectory::OpenTop(YPath(top));
        YWalkEntry entry;
        // top also holds f, and on the second pass d, so the walk goes on until it gives the
        // directory wanted. The ASSERT after the loop tells a match from a walk that ran out.
        while (walk->Next(entry) && entry.path.AsUnixPath() != d)
        {
        }
        ASSERT_EQ(entry.path.AsUnixPath(), d);
        const std::string away = Path(forALink ? "away-l" : "away-d");
        ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0);
        if (forALink)
        {
            ASSERT_EQ(::symlink(m_dir.Path().c_str(), d.c_str()), 0);
            // A link in the directory's place gives a system error, while another real directory
            // is told apart from the one listed and gets 27.
            const ZynTest::CaughtError error =
                ZynTest::ExpectYError([&] { YWalkDirectory::OpenChild(entry); });
            EXPECT_EQ(error.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
        }
        else
        {
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
            EXPECT_EQ(ZynTest::ExpectYError([&] { YWalkDirectory::OpenChild(entry); }).code, 27u);
        }
    }
}

// The link race's victim side: run under strace with symlinkat's return
// delayed, it restores one link named "link" in the directory the
// environment names.
TEST(RestoredLink, Helper)
{
    // Without the variable the test skips itself, so a plain run of the whole program does nothing
    // here.
    const char* directory = std::getenv("ZYN_TEST_RESTORE_LINK_DIR");
    if (directory == nullptr)
        GTEST_SKIP() << "started by RestoredLinkRace only";
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try
    {
        // Owner 1000 and a time of 1234567 seconds, written in nanoseconds, differ from the
        // victim's owner 0 and 1000000 seconds, so either would show if it landed on the victim.
        Backup::File::RestoreSymbolicLinkAt(fd, "link", "/nowhere/in/particular", 1000, 1000,
                                            1000000000ll * 1234567, "link");
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The error is caught and printed, so the helper still passes: losing the race to the user
        // is an accepted outcome, and the parent test judges by the state of the victim.
        std::printf("refused: %s\n", error.GetInfo().c_str());
    }
    ::close(fd);
}

TEST_F(HostileUser, AHardLinkRenamedOverARestoredLinkKeepsItsOwnerAndTimes)
{
    if (ZynTest::RunProgram({"strace", "-V"}).exitStatus != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string victim = Path("victim");
    WriteFile(victim, "root's file", 0666);
    // Sets the mode again because the umask may have cut it at creation. Where Linux protects hard
    // links, a user may link another's file only if allowed to read and write it, and the race
    // depends on that link.
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const std::string directory = Path("users");
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);

    const std::string stop = Path("stop");
    // Links the victim as h, then renames h over the first symbolic link that appears in the
    // directory. From then on that name leads to the victim's inode, so a restore that set owner
    // and times by name would change root's file. Errors are passed over because names come and go
    // during the race.
    const char* const racer = R"(
import os, sys
d, victim, stop = sys.argv[1:4]
h = os.path.join(d, "h")
print("ready", flush=True)
renamed = 0
while not os.path.exists(stop):
    try:
        if not os.path.lexists(h):
            os.link(victim, h)
        for name in os.listdir(d):
            p = os.path.join(d, name)
            if name != "h" and os.path.islink(p):
                os.rename(h, p)
                renamed += 1
                break
    except OSError:
        pass
print(renamed, flush=True)
)";
    std::vector<std::string> argv(kAsNobody);
    argv.insert(argv.end(), {ZynTest::PythonProgram(), "-c", racer, directory, victim, stop});
    ZynTest::BackgroundProgram user(argv);
    ASSERT_EQ(user.ReadLine(), "ready");

    char self[4096];
    // The helper is this same program, run again with a filter. readlink adds no final zero byte,
    // hence the one byte held back and the terminator set below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    ASSERT_EQ(::setenv("ZYN_TEST_RESTORE_LINK_DIR", directory.c_str(), 1), 0);
    // The leak check cannot run under ptrace.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    // Copied before setenv, which may make the pointer from getenv useless; the copy is also what
    // restores the variable after the rounds.
    const std::string kept = sanitizer != nullptr ? sanitizer : "";
    ASSERT_EQ(::setenv("ASAN_OPTIONS", (kept + ":detect_leaks=0").c_str(), 1), 0);
    for (int round = 0; round < 4; ++round)
    {
        // strace holds back the return of symlinkat by 300000 microseconds. The link then exists
        // for 0.3 seconds before the helper can go on to set its owner and times, which gives the
        // user time to rename over it.
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=symlinkat", "-e",
             "inject=symlinkat:delay_exit=300000", self, "--gtest_filter=RestoredLink.Helper"});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
    }
    ::unsetenv("ZYN_TEST_RESTORE_LINK_DIR");
    if (sanitizer != nullptr)
        ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    WriteFile(stop, "");
    EXPECT_GT(std::stoul(user.ReadLine()), 0u) << "the user never got to the link";

    struct stat status;
    ASSERT_EQ(::stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(ReadFile(victim), "root's file");
    // Where the user was quicker, the user's link holds the temporary name
    // (the next restore there sweeps it); no link of the restore's is left.
    for (const std::string& name : Temporaries(directory))
    {
        struct stat left;
        ASSERT_EQ(::lstat((directory + "/" + name).c_str(), &left), 0);
        EXPECT_EQ(left.st_ino, status.st_ino) << name;
    }
}

// Restores data over what stands at path; finish or drop.
void Restore(const std::string& path, const std::string& data, bool finish)
{
    YFile file;
    file.Initialize(4294967295ull);
    file.SetSyncOnFinish(false);
    file.Open(YFile::OPEN_MODE_RESTORE, YPath(path), YFile::OPTION_REPLACE);
    file.SetModeFlags(0640);
    // The second value is the modification time, and the test below expects its 2000 seconds.
    file.SetTime(1000000000ll * 1000, 1000000000ll * 2000);
    file.Write(data.data(), static_cast<unsigned int>(data.size()));
    // Otherwise file is destroyed with its restore still open, which plays an abandoned restore.
    if (finish)
        file.Finish();
}

TEST_F(HostileUser, WhatStoodAtANameStaysUntilItsReplacementIsWhole)
{
    // (a file without a name until it is whole, a temporary name)
    for (const bool named : {false, true})
    {
        YFile::SetTemporaryNamesOnly(named);
        const std::string path = Path(named ? "named" : "unnamed");
        // Content, owner 1000 and mode 0600 all differ from what Restore produces, so each shows
        // which of the two files stands at the name.
        WriteFile(path, std::string(3 << 20, 'o'), 0600);
        ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
        Restore(path, "new data", false);
        EXPECT_EQ(ReadFile(path), std::string(3 << 20, 'o'));
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 1000u);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(Temporaries(m_dir.Path()), std::vector<std::string>());

        Restore(path, "new data", true);
        EXPECT_EQ(ReadFile(path), "new data");
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // Restore sets no owner, so the new file belongs to the user running the test, root; the
        // old file's owner is not carried over.
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, 2000);
        EXPECT_EQ(Temporaries(m_dir.Path()), std::vector<std::string>());
    }
    YFile::SetTemporaryNamesOnly(false);
}

TEST_F(HostileUser, ATemporaryNameAKilledRestoreLeftIsSweptByTheNextRestoreThere)
{
    const std::string path = Path("file");
    WriteFile(path, "old", 0600);
    const int status = InChild([&] {
        // An unnamed file would vanish with the process and leave nothing to sweep, so temporary
        // names are forced. The switch is set in the child and does not change the parent's.
        YFile::SetTemporaryNamesOnly(true);
        YFile file;
        file.Open(YFile::OPEN_MODE_RESTORE, YPath(path), YFile::OPTION_REPLACE);
        // The SIGKILL that follows cannot be caught and no destructor runs, so the temporary name
        // stays in the directory.
        file.Write("partial", 7);
        ::kill(::getpid(), SIGKILL);
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    ASSERT_EQ(Temporaries(m_dir.Path()).size(), 1u);
    EXPECT_EQ(ReadFile(path), "old");
    // A name of a live process, and names of another form, stay.
    const std::string live = m_dir.Path() + "/" + Backup::File::MakeRestoreTemporaryName();
    // The name was made by this process, which is still running, so the sweep has to take it for a
    // restore under way and leave it.
    WriteFile(live, "a restore in progress");
    WriteFile(Path(".restore-part-x"), "not ours");

    YFile::SetTemporaryNamesOnly(true);
    Restore(path, "whole", true);
    YFile::SetTemporaryNamesOnly(false);
    EXPECT_EQ(ReadFile(path), "whole");
    // One name is made at run time, so its place beside .restore-part-x is not known in advance;
    // sorting settles it. Cutting after the last slash leaves the bare name, as Temporaries gives
    // it.
    std::vector<std::string> expected{".restore-part-x", live.substr(live.rfind('/') + 1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Temporaries(m_dir.Path()), expected);
}

TEST_F(HostileUser, ZerosBecomeHolesAndTheSizeHolds)
{
    const std::string path = Path("sparse");
    YFile file;
    file.Open(YFile::OPEN_MODE_RESTORE, YPath(path), YFile::OPTION_REPLACE);
    // 25 MiB does not divide 4 GiB: the loop writes 163 blocks, 4075 MiB, and rest adds the
    // missing 21 MiB. The last 5 bytes then start exactly at 4 GiB, where an offset kept in 32
    // bits would wrap to 0.
    const std::string zeros(25 << 20, '\0');
    unsigned long long size = 0;
    while (size + zeros.size() <= (4ull << 30))
    {
        file.Write(zeros.data(), static_cast<unsigned int>(zeros.size()));
        size += zeros.size();
    }
    const std::string rest((4ull << 30) - size, '\0');
    file.Write(rest.data(), static_cast<unsigned int>(rest.size()));
    file.Write("tail!", 5);
    file.Finish();
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(static_cast<unsigned long long>(status.st_size), (4ull << 30) + 5);
    // st_blocks counts units of 512 bytes, so the limit is 32 KiB: enough for the block with the
    // last bytes, and far from what 4 GiB of stored zeros would take.
    EXPECT_LE(status.st_blocks, 64);

    // Data, then zeros up to the end: the size is the whole stream's.
    const std::string ending = Path("ending");
    YFile second;
    second.Open(YFile::OPEN_MODE_RESTORE, YPath(ending), YFile::OPTION_REPLACE);
    second.Write("head", 4);
    // No data follows these zeros, so if they are merely skipped, nothing later extends the file;
    // Finish still has to leave it 4 + 1048576 bytes long.
    second.Write(zeros.data(), 1 << 20);
    second.Finish();
    EXPECT_EQ(ReadFile(ending), "head" + std::string(1 << 20, '\0'));
}

TEST_F(HostileUser, AFullFileSystemFailsTheFileAndLeavesWhatStoodThere)
{
    const std::string mount = Path("small");
    ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
    const int status = InChild([&] {
        // The child gets its own mount namespace, and the mounts are made private before tmpfs is
        // added, because a shared mount would pass the new one on to the parent's namespace. The
        // return values 10 to 14 tell the parent which step failed.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0)
            return 10;
        const std::string old = mount + "/file";
        const std::string before(300 << 10, 'o');
        std::ofstream(old, std::ios::binary) << before;
        try
        {
            // 2 MiB cannot fit on a file system of 1 MiB that already holds 300 KiB, so reaching
            // the return below means that a failed write went unreported.
            Restore(old, std::string(2 << 20, 'n'), true);
            return 11;
        }
        catch (const Zyn::Exception::YError& error)
        {
            // The text has to name the path being restored, so an error that gave just a temporary
            // name would not do.
            if (error.GetCcode() == 0 || error.GetInfo().find(old) == std::string::npos)
                return 12;
        }
        // The old file has to be whole, and the partial one gone, since a leftover would go on
        // using the little space there is.
        if (ReadFile(old) != before || !Temporaries(mount).empty())
            return 13;
        // The space is back: the next files restore.
        for (int i = 0; i < 2; ++i)
            Restore(mount + "/next" + std::to_string(i), std::string(100, 'x'), true);
        // An error in either of the two restores above would leave the lambda as an exception and
        // reach the parent as status 3.
        if (ReadFile(mount + "/next1") != std::string(100, 'x'))
            return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
}
} // namespace
