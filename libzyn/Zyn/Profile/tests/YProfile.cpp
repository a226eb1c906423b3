/*
 * Exercises YProfile against real files, from parsing and typed reads to commits that compete with
 * other processes. A test usually writes exact bytes, opens a profile, changes keys in memory,
 * commits, and compares the file byte for byte or reads it through a second object. Commit merges
 * the changes with what the file holds by then, and a failed commit must leave both the file and
 * the pending changes intact. Child processes supply foreign locks, rival writers, a full disk and
 * protection against hangs. Python's configparser serves as an independent reader of the format.
 */
#include "Zyn/Profile/YProfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Time/YDuration.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/Durations.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using Zyn::YString;
using Zyn::Profile::YProfile;

namespace
{

// Binary mode keeps CR, LF and NUL as they are, which the byte comparisons need. A missing file
// reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lets a test tell a file rewritten in place from one replaced by a new file of the same name.
ino_t InodeOf(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Mostly passed to the constructor, where it limits how long opening waits for a file that another
// process has locked.
Zyn::Time::YDuration Seconds(unsigned long long n)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, n);
}

// Comments, blank lines, CRLF and lone CR endings, a byte-order mark,
// repeated keys and sections, keys without values, trailing blanks and a last
// line without a terminator.
const std::string kGolden = "\xEF\xBB\xBF; leading comment\r\n"
                            "\r\n"
                            "[configuration] ; the main section\r\n"
                            "  port = 5120   \r\n"
                            "flag\r\n"
                            "path=a=b # cut here\r\n"
                            "list=1\r\n"
                            "list=2\r"
                            "\r\n"
                            "[debug]\n"
                            "level=3\n"
                            "[configuration]\n"
                            "port=7000\n"
                            "# closing comment\n"
                            "tail=x";

class ProfileFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name = "config.ini") const { return m_dir / name; }
    ZynTest::TempDir m_dir;
};

TEST_F(ProfileFileTest, UnchangedCommitKeepsEveryByte)
{
    WriteFile(Path(), kGolden);
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    // Nothing was changed, so the mixed line endings, the blanks around "port = 5120" and the
    // missing last terminator must all survive.
    profile.Commit();
    EXPECT_EQ(ReadFile(Path()), kGolden);
    // A second object reading the rewritten file still leaves it alone.
    YProfile again(Zyn::File::YPath(Path()), Seconds(1));
    again.Commit();
    EXPECT_EQ(ReadFile(Path()), kGolden);
}

TEST_F(ProfileFileTest, ReadsTheFormatAsWritten)
{
    WriteFile(Path(), kGolden);
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    EXPECT_EQ(profile.GetKeyValue("CONFIGURATION", "Port"), "5120"); // first section wins
    EXPECT_TRUE(profile.IsSet("configuration", "flag"));
    EXPECT_EQ(profile.GetKeyValue("configuration", "flag"), "");
    // The line is "path=a=b # cut here": the comment is cut off, the blank before it trimmed, and
    // the split made at the first "=".
    EXPECT_EQ(profile.GetKeyValue("configuration", "path"), "a=b");
    EXPECT_EQ(profile.GetKeyValues("configuration", "list"), (std::vector<YString>{"1", "2"}));
    EXPECT_EQ(profile.GetKeyValue("debug", "level"), "3");
    // The byte-order mark is part of the first line, which stays a comment.
    EXPECT_FALSE(profile.IsSet("", "; leading comment"));
    // Repeated sections are listed once for each header, in file order.
    EXPECT_EQ(profile.GetSections(Zyn::Match::AnyDescriptor()),
              (std::vector<YString>{"configuration", "debug", "configuration"}));
    // "tail" stands under the second [configuration] header, which a lookup by name does not
    // reach, so the default comes back.
    EXPECT_EQ(profile.GetKeyValue("configuration", "tail", "none"), "none");

    const auto missingSection = ZynTest::ExpectYError([&] { profile.GetKeyValue("nope", "x"); });
    EXPECT_EQ(missingSection.code, Zyn::ZYNERR_PROFILE_OPTION_NOT_FOUND);
    EXPECT_EQ(missingSection.info, "No such section nope");
    const auto missingKey = ZynTest::ExpectYError([&] { profile.GetKeyValue("debug", "x"); });
    EXPECT_EQ(missingKey.info, "No such key x");
}

TEST_F(ProfileFileTest, ChangedKeyChangesOnlyItsLine)
{
    WriteFile(Path(), kGolden);
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    EXPECT_TRUE(profile.PutKeyValue("debug", "level", "4"));
    EXPECT_TRUE(profile.PutKeyValue("configuration", "added", "yes"));
    EXPECT_TRUE(profile.PutKeyValue("fresh", "k", "v"));
    profile.DeleteKey("configuration", "flag");
    profile.Commit();

    // The expected text is built by editing the original at the places the changes touch, so a
    // difference elsewhere fails the comparison.
    std::string expected = kGolden;
    expected.replace(expected.find("level=3\n"), 8, "level=4\n");
    expected.replace(expected.find("flag\r\n"), 6, "");
    // The new key follows the last named key of the first [configuration] section and takes over
    // the lone CR of the line before it.
    expected.replace(expected.find("list=2\r"), 7, "list=2\radded=yes\r");
    // The original ends in "tail=x" without a terminator. The first CRLF ends that line, the
    // second makes the blank line ahead of the new header.
    expected += "\r\n\r\n[fresh]\r\nk=v\r\n";
    EXPECT_EQ(ReadFile(Path()), expected);

    // The Python standard library reads what was written.
    const std::string values = ZynTest::RunPython(
        "import configparser,sys\n"
        "c=configparser.ConfigParser(strict=False,interpolation=None,"
        "inline_comment_prefixes=(';','#'))\n"
        "c.read_string(open(sys.argv[1],encoding='utf-8-sig').read().replace('\\r','\\n'))\n"
        "print(c['debug']['level'],c['configuration']['added'],c['fresh']['k'])\n",
        std::string(), {Path()});
    EXPECT_EQ(values, "4 yes v\n");
}

TEST_F(ProfileFileTest, NewKeysLandAfterTheLastKeyAndBeforeTrailingComments)
{
    WriteFile(Path(), "[a]\nx=1\n; note\n\n[b]\n");
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    profile.PutKeyValue("a", "y", "2");
    profile.PutKeyValue("b", "z", "3");
    // A key with an empty section name goes above the first header, since below it the key would
    // belong to [a].
    profile.PutKeyValue("", "top", "0");
    profile.Commit();
    EXPECT_EQ(ReadFile(Path()), "top=0\n[a]\nx=1\ny=2\n; note\n\n[b]\nz=3\n");
}

TEST_F(ProfileFileTest, RefusesTextThatWouldChangeTheFileStructure)
{
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    // Each case would break the line structure if written: a line break or NUL ends the line
    // early, "]" closes the header too soon, and "=" moves the split. The strings with a NUL carry
    // their length, as a plain literal would stop there.
    const std::vector<std::vector<std::string>> cases = {{"s\n", "k", "v"},
                                                         {"s]x", "k", "v"},
                                                         {"s", "k\r", "v"},
                                                         {"s", "k=x", "v"},
                                                         {"s", "k", "v\nx=1"},
                                                         {"s", "k", std::string("v\0w", 3)},
                                                         {std::string("s\0", 2) + "t", "k", "v"}};
    for (const auto& c : cases)
    {
        const auto e = ZynTest::ExpectYError(
            [&] { profile.PutKeyValue(YString(c[0].data(), c[0].size()), c[1], c[2]); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_INVALID_PARAM) << c[0] << "/" << c[1];
    }
    // The refused calls must have left nothing behind for this commit to write.
    profile.Commit();
    EXPECT_EQ(ReadFile(Path()), "");
}

TEST_F(ProfileFileTest, CommandLineOverridesWinForGetKeyValueOnly)
{
    WriteFile(Path(), "[s]\nport=1\nname=file\n");
    // The first of two spellings wins, so port is 2. An argument needs a leading dash, which
    // excludes "name=x", and loses just one, so "--twice" becomes "-twice". A name with a blank
    // gives no override. Matching quotes around a value are removed, unmatched ones stay.
    YProfile profile(Zyn::File::YPath(Path()),
                     {"prog", "-PORT=2", "-port=3", "name=x", "-bad name=y", "--twice=z",
                      "-quoted=\"a b\"", "-mixed='a\"", "-noequals"},
                     Seconds(1));
    EXPECT_EQ(profile.GetKeyValue("s", "port"), "2");
    // An override belongs to the key name alone, so it answers for a section the file does not
    // have.
    EXPECT_EQ(profile.GetKeyValue("other", "Port"), "2");
    EXPECT_EQ(profile.GetKeyValue("s", "name"), "file");
    EXPECT_EQ(profile.GetKeyValue("s", "-twice", ""), "z");
    EXPECT_EQ(profile.GetKeyValue("s", "quoted", ""), "a b");
    EXPECT_EQ(profile.GetKeyValue("s", "mixed", ""), "'a\"");
    EXPECT_EQ(profile.GetKeyValue("s", "bad name", "d"), "d");
    // GetKeyValues and IsSet look at the file's contents and ignore overrides.
    EXPECT_EQ(profile.GetKeyValues("s", "port"), std::vector<YString>{"1"});
    EXPECT_FALSE(profile.IsSet("other", "port"));
}

TEST_F(ProfileFileTest, ChangeSignalFiresOncePerChange)
{
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    std::vector<std::string> seen;
    auto connection = profile.m_changeSignal.Connect(
        [&](const YString& section, const YString& key, const YString& value) {
            seen.push_back(section + "/" + key + "=" + value);
        });
    EXPECT_TRUE(profile.PutKeyValue("s", "k", "1"));
    // Another spelling with the same value is no change, so it returns false and sends nothing.
    EXPECT_FALSE(profile.PutKeyValue("s", "K", "1"));
    EXPECT_TRUE(profile.PutKeyValue("s", "k", "2"));
    profile.DeleteKey("s", "k");
    profile.DeleteKey("s", "missing");
    // The form with a default still sees the marked key, as deletion takes full effect at the
    // commit.
    EXPECT_EQ(profile.GetKeyValue("s", "k", "d"), "2"); // until the commit
    EXPECT_TRUE(profile.PutKeyValue("s", "k", "2"));    // a deleted key revives
    profile.DeleteSection("s");
    // Seven calls give five reports. The put of an equal value and the deletion of a missing key
    // are silent, while deleting a section reports an empty key and value.
    EXPECT_EQ(seen, (std::vector<std::string>{"s/k=1", "s/k=2", "s/k=", "s/k=2", "s/="}));
}

TEST_F(ProfileFileTest, TypedReadsFollowTheTextRules)
{
    WriteFile(Path(), "[t]\nyes= Yes \ntomato=tomato\nnope=nope\nzero=0\non=on\nempty=\n"
                      "hex=0X1f\nspaced= 42 \ntrail=42abc\nbig=4294967296\nneg=-1\nabc=abc\n"
                      "dur=1h 30m\nbaddur=5 m\n");
    YProfile profile(Zyn::File::YPath(Path()), {"prog", "-forced=false"}, Seconds(1));

    struct BoolCase
    {
        const char* key;
        bool expected;
    };
    // "tomato" is true and "nope" false, so more than the exact words are accepted. The override
    // "forced" goes through the same conversion, and the default true is used for the missing key.
    for (const BoolCase& c :
         {BoolCase{"yes", true}, BoolCase{"tomato", true}, BoolCase{"nope", false},
          BoolCase{"zero", false}, BoolCase{"forced", false}, BoolCase{"missing", true}})
        EXPECT_EQ(profile.Get<bool>("t", c.key, true), c.expected) << c.key;

    struct NumberCase
    {
        const char* key;
        unsigned int expected;
    };
    // 0X1f is 16 + 15 = 31. Blanks around a number are ignored, and so is text after it, so
    // "42abc" gives 42.
    for (const NumberCase& c : {NumberCase{"hex", 31}, NumberCase{"spaced", 42},
                                NumberCase{"trail", 42}, NumberCase{"missing", 9}})
        EXPECT_EQ(profile.Get<unsigned int>("t", c.key, 9u), c.expected) << c.key;
    // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned int holds. The wider
    // type reads it, and the list of failures below expects the narrower one to raise.
    EXPECT_EQ(profile.Get<unsigned long long>("t", "big", 0ull), 4294967296ull);
    EXPECT_EQ(profile.Get<YString>("t", "empty", "d"), "");
    // One hour and 30 minutes are 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(
        profile.Get<Zyn::Time::YDuration>("t", "dur", Zyn::Time::YDuration()).AsSeconds(false),
        5400u);
    EXPECT_EQ(profile.Get<Zyn::Time::YDuration>("t", "missing", Seconds(7)).AsSeconds(false), 7u);

    struct FailCase
    {
        std::function<void()> read;
        unsigned int code;
    };
    // The keys here exist, so the default must not hide their bad text. A negative number has to
    // raise for both unsigned types instead of wrapping round to a large value.
    const std::vector<FailCase> failures = {
        {[&] { profile.Get<bool>("t", "on", true); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<bool>("t", "empty", true); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<unsigned int>("t", "abc", 0u); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<unsigned int>("t", "empty", 0u); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<unsigned int>("t", "big", 0u); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<unsigned int>("t", "neg", 0u); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<unsigned long long>("t", "neg", 0ull); }, Zyn::ZYNERR_PARSE_FAILURE},
        {[&] { profile.Get<Zyn::Time::YDuration>("t", "baddur", Seconds(1)); },
         Zyn::ZYNERR_PARSE_FAILURE}};
    for (std::size_t i = 0; i < failures.size(); ++i)
        EXPECT_EQ(ZynTest::ExpectYError(failures[i].read).code, failures[i].code) << "case " << i;
}

TEST_F(ProfileFileTest, CopyAndClearAndRelease)
{
    WriteFile(Path(), "[a]\nx=1\n[b]\ny=2\n");
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    const auto copy = profile.Copy();
    EXPECT_EQ(copy->GetKeyValue("b", "y"), "2");
    // The copy has no path, so committing it must leave the original's file alone.
    copy->Commit(); // no path: nothing written

    // Another writer adds a section after we read; a committed Clear keeps it.
    {
        YProfile other(Zyn::File::YPath(Path()), Seconds(1));
        other.PutKeyValue("c", "z", "3");
        other.Commit();
    }
    // Clear removes what this object had read, [a] and [b]. Section [c] was added by the other
    // writer afterwards and is unknown here, so the merge keeps it.
    profile.Clear(true);
    EXPECT_EQ(ReadFile(Path()), "[c]\nz=3\n");

    profile.Release();
    // After Release the object can still be changed in memory, but its commit no longer reaches
    // the file.
    profile.PutKeyValue("d", "w", "4");
    profile.Commit();
    EXPECT_EQ(ReadFile(Path()), "[c]\nz=3\n");
}

TEST_F(ProfileFileTest, EmptyEnumerationFunctionsRaise)
{
    YProfile profile;
    // Runs once with an empty profile and once with a key in it, as the refusal must not depend on
    // there being something to call the function for.
    for (int filled = 0; filled < 2; ++filled)
    {
        if (filled != 0)
            profile.PutKeyValue("s", "k", "v");
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      profile.EnumKeys("s", {}, Zyn::Match::AnyDescriptor());
                  }).code,
                  static_cast<unsigned int>(Zyn::ZYNERR_UNEXPECTED_OS_ERROR));
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      profile.EnumSections({}, Zyn::Match::AnyDescriptor());
                  }).code,
                  static_cast<unsigned int>(Zyn::ZYNERR_UNEXPECTED_OS_ERROR));
    }
}

TEST_F(ProfileFileTest, CommitMergesWhatAnotherWriterChanged)
{
    WriteFile(Path(), "[s]\nkeep=1\nmine=1\n[gone]\nq=1\n");
    YProfile mine(Zyn::File::YPath(Path()), Seconds(1));
    {
        YProfile theirs(Zyn::File::YPath(Path()), Seconds(1));
        theirs.PutKeyValue("s", "keep", "2");
        theirs.PutKeyValue("s", "mine", "theirs");
        theirs.PutKeyValue("s", "new1", "a");
        theirs.PutKeyValue("s", "new2", "b");
        theirs.PutKeyValue("gone", "r", "1");
        theirs.Commit();
    }
    // Both writers changed this key, and the one that commits last keeps its value.
    mine.PutKeyValue("s", "mine", "mine");
    mine.DeleteSection("gone");
    mine.Commit();
    EXPECT_EQ(mine.GetKeyValue("s", "keep"), "2");
    // "keep" takes the other writer's 2, as it was not changed here. Deleting [gone] wins over the
    // key "r" added to it meanwhile. The keys unknown to this object end up at the top of the
    // section, the later one first.
    EXPECT_EQ(ReadFile(Path()), "[s]\nnew2=b\nnew1=a\nkeep=2\nmine=mine\n");
}

// Holds an exclusive flock on the file from another process (the util-linux
// flock tool) until stopped.
class ForeignLock
{
public:
    explicit ForeignLock(const std::string& path)
    {
        // The child leads a process group of its own, so that Stop can reach both the flock tool
        // and the sleep it starts.
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::setpgid(0, 0);
            // With -n the tool gives up instead of waiting for the lock, and with -o the sleep
            // does not inherit the locked descriptor, so the lock lasts as long as the tool
            // itself.
            const char* argv[] = {"flock", "-n", "-o", path.c_str(), "sleep", "30", nullptr};
            ::execvp("flock", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        // Wait until the lock is really held.
        for (;;)
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // A non-blocking attempt that fails shows that someone else holds the lock. If the
            // attempt succeeds, closing the descriptor drops the lock again before the next try.
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            if (held)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ForeignLock() { Stop(); }
    void Stop()
    {
        // Makes a second call harmless, such as the destructor's after an explicit Stop. The test
        // is essential: with m_pid at -1 the second kill below would signal every process this
        // user may signal.
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

TEST_F(ProfileFileTest, CommitUnderAForeignLockFailsAndKeepsTheFile)
{
    const std::string original = "[s]\nk=1\n";
    WriteFile(Path(), original);
    ::chmod(Path().c_str(), 0640);
    // Noted together with the mode 0640 to show later that the commit writes into the existing
    // file.
    const ino_t inode = InodeOf(Path());
    // Opened before the foreign lock is taken, since opening would wait for it.
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    profile.PutKeyValue("s", "k", "2");
    {
        ForeignLock lock(Path());
        // A commit is refused under the lock, whereas opening waits for the time it was given, 120
        // ms below, and then raises a timeout that names the file.
        EXPECT_EQ(ZynTest::ExpectYError([&] { profile.Commit(); }).code,
                  Zyn::ZYNERR_FILE_ACCESS_DENIED);
        EXPECT_EQ(ReadFile(Path()), original);
        const auto timeout =
            ZynTest::ExpectYError([&] { YProfile(Zyn::File::YPath(Path()), ZynTest::Ms(120)); });
        EXPECT_EQ(timeout.code, Zyn::ZYNERR_IO_TIMEOUT);
        EXPECT_EQ(timeout.info, "Timed out opening profile " + Path());
    }
    // The refused commit kept the change in memory, so the same object can write it once the lock
    // is gone.
    profile.Commit();
    EXPECT_EQ(ReadFile(Path()), "[s]\nk=2\n");
    EXPECT_EQ(InodeOf(Path()), inode);
    struct stat st = {};
    ::stat(Path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ProfileFileTest, OpeningWaitsForAShortForeignLock)
{
    WriteFile(Path(), "[s]\nk=1\n");
    ForeignLock lock(Path());
    // Frees the file after about 150 ms, well within the 20 seconds that the constructor may wait.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        lock.Stop();
    });
    boost::shared_ptr<YProfile> profile;
    const auto error = ZynTest::CatchYError(
        [&] { profile.reset(new YProfile(Zyn::File::YPath(Path()), Seconds(20))); });
    // Joined before the assertion, because ASSERT_FALSE leaves the function on failure and
    // destroying a thread that is still joinable ends the program.
    release.join();
    ASSERT_FALSE(error.raised) << error.summary;
    EXPECT_EQ(profile->GetKeyValue("s", "k"), "1");
}

// Two processes commit different keys to one file; no key may be lost. They
// take turns through a blocking lock on a side file, so that each commit
// merges what the other wrote just before (the refusal of a held file is
// tested above) instead of spinning on refusals.
TEST_F(ProfileFileTest, TwoProcessesCommittingLoseNoKey)
{
    constexpr int kRounds = 500;
    // On tmpfs when there is one: the thousand fsyncs are not what is tested.
    const char* const previous = std::getenv("TMPDIR");
    // Copied, because the setenv call that follows may invalidate the pointer getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    // The variable points to /dev/shm just while this directory is created and is put back at
    // once, or unset if it was not set before.
    ZynTest::TempDir dir;
    previous != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    // Hides the fixture's Path, so that the rest of the test works in this directory.
    const auto Path = [&dir](const std::string& name = "config.ini") { return dir / name; };
    std::vector<pid_t> children;
    for (const char* prefix : {"a", "b"})
    {
        // The child leaves through _exit, so it never returns into the test framework and does not
        // run the destructor of the directory it shares with the parent.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            int status = 0;
            try
            {
                YProfile profile(Zyn::File::YPath(Path()), Seconds(30));
                // Opened after the fork on purpose. An flock belongs to the open file description,
                // so a descriptor inherited from the parent would be shared by both children and
                // would not keep them apart.
                const int turn = ::open(Path("turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                for (int i = 0; i < kRounds; ++i)
                {
                    profile.PutKeyValue("s", prefix + std::to_string(i), std::to_string(i));
                    ::flock(turn, LOCK_EX);
                    for (;;)
                    {
                        try
                        {
                            profile.Commit();
                            break;
                        }
                        catch (const Zyn::Exception::YError& e)
                        {
                            // Just the refusal of a held file is retried. Other errors reach the
                            // outer handler and end the child with status 1.
                            if (e.GetCcode() != Zyn::ZYNERR_FILE_ACCESS_DENIED)
                                throw;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    }
                    ::flock(turn, LOCK_UN);
                }
            }
            catch (...)
            {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
    {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Counts the keys whose value equals the name without its prefix, as in a17=17. Two writers
    // with 500 rounds each must give 1000. This configparser is strict, so a key written twice
    // would raise instead of being counted.
    const std::string count = ZynTest::RunPython("import configparser,sys\n"
                                                 "c=configparser.ConfigParser(interpolation=None)\n"
                                                 "c.read(sys.argv[1])\n"
                                                 "s=c['s']\n"
                                                 "print(sum(1 for k in s if s[k]==k[1:]))\n",
                                                 std::string(), {Path()});
    EXPECT_EQ(count, std::to_string(2 * kRounds) + "\n");
}

// A profile of about 2 KiB whose last section a cut file would lose.
std::string SizableProfile()
{
    std::string text = "[configuration]\n";
    for (int i = 0; text.size() < 2020; ++i)
        text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    text += "[debug]\nlevel=3\n";
    return text;
}

// Under a file-size limit anywhere between the old and the new length, the
// commit raises, the process lives on and the file keeps every byte.
TEST_F(ProfileFileTest, CommitPastAFileSizeLimitKeepsTheOldFile)
{
    const std::string original = SizableProfile();
    WriteFile(Path(), original);
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    profile.PutKeyValue("configuration", "grown", std::string(200, 'g'));
    profile.PutKeyValue("debug", "level", "4");
    // The added line takes 5 + 1 + 200 + 1 = 207 bytes, and "level=4" is as long as "level=3".
    // Steps of 7 end at 203 above the old length, so each limit tried is too small for the new
    // file.
    const std::size_t grownLength = original.size() + 210;
    struct rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (std::size_t limit = original.size(); limit < grownLength; limit += 7)
    {
        struct rlimit lowered = saved;
        // Lowers the soft limit alone; the hard limit stays, so that the saved value can be
        // restored without privileges.
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        // Writing past the limit normally raises SIGXFSZ, which ends a process by default. Coming
        // back from here with an error shows that the signal did not take effect.
        const auto error = ZynTest::CatchYError([&] { profile.Commit(); });
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(error.raised) << "limit " << limit;
        ASSERT_EQ(ReadFile(Path()), original) << "limit " << limit;
    }
    // The failed commits lost nothing in memory either.
    profile.Commit();
    // A fresh object proves that the values are on disk and not merely in the memory of the first
    // one.
    YProfile reread(Zyn::File::YPath(Path()), Seconds(1));
    EXPECT_EQ(reread.GetKeyValue("configuration", "grown"), std::string(200, 'g'));
    EXPECT_EQ(reread.GetKeyValue("debug", "level"), "4");
    EXPECT_EQ(reread.GetKeyValue("configuration", "key0"), "value0");
}

// On a full file system (a small tmpfs in a mount namespace of its own) a
// growing commit fails before it overwrites anything.
TEST_F(ProfileFileTest, CommitOnAFullDiskKeepsTheOldFile)
{
    const std::string original = SizableProfile();
    // The private mount namespace belongs to the child, so the small file system vanishes with it
    // and the parent still sees the directory as it was. The child reports problems as text, and
    // empty output means success.
    const auto result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& say) {
            // A mount needs privileges that the test may not have. Status 77 tells the parent to
            // skip the test instead of failing it.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", m_dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0)
                return 77;
            WriteFile(Path(), original);
            YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
            // Fill the file system to its last byte.
            {
                std::ofstream filler(Path("filler"), std::ios::binary);
                const std::string block(512, 'f');
                // Flushing after each block brings the write error out at once, and the failed
                // stream then ends the loop.
                while (filler.write(block.data(), block.size()))
                    filler.flush();
            }
            // The smaller size would fit on an empty file system, while 70000 bytes exceed its
            // whole 64 KiB.
            for (int size : {5000, 70000})
            {
                profile.PutKeyValue("configuration", "grown", std::string(size, 'g'));
                const auto error = ZynTest::CatchYError([&] { profile.Commit(); });
                if (!error.raised)
                    say("commit of " + std::to_string(size) + " more bytes succeeded\n");
                if (ReadFile(Path()) != original)
                    say("file changed after a commit of " + std::to_string(size) + " bytes\n");
            }
            // With room again, the commit writes.
            ::unlink(Path("filler").c_str());
            // Set again because memory still holds the 70000 bytes of the last round, which would
            // not fit even with the filler gone.
            profile.PutKeyValue("configuration", "grown", std::string(5000, 'g'));
            const auto error = ZynTest::CatchYError([&] { profile.Commit(); });
            if (error.raised)
                say("commit with room failed: " + error.summary + "\n");
            else if (YProfile(Zyn::File::YPath(Path()), Seconds(1))
                         .GetKeyValue("configuration", "grown")
                         .size() != 5000)
                say("no commit after space came back\n");
            return 0;
        });
    if (result.exitStatus == 77)
        GTEST_SKIP() << "no mount namespace";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
}

// Every name and value either reads back as written (here, after a commit
// and a fresh read, and in Python's reader) or is refused with nothing
// written.
TEST_F(ProfileFileTest, WhatIsWrittenReadsBackOrIsRefused)
{
    // "taken" says whether PutKeyValue must accept the triple.
    struct Case
    {
        std::string section, key, value;
        bool taken;
    };
    // The refused cases hold a comment sign, an outer blank, a leading "[" in the key or an empty
    // key. The accepted ones show the limits of those rules: "=" and brackets are fine in a value,
    // and "[" is fine in a section name or later in a key.
    const std::vector<Case> cases = {
        {"remote#1", "debugOutput", "ALL", false},
        {"remote;1", "k", "v", false},
        {" padded", "k", "v", false},
        {"padded\t", "k", "v", false},
        {"s", "[configuration];x", "v", false},
        {"s", "[key", "v", false},
        {"s", "k;x", "v", false},
        {"s", "k#x", "v", false},
        {"s", " k", "v", false},
        {"s", "k ", "v", false},
        {"s", "", "v", false},
        {"s", "k", "a;b", false},
        {"s", "k", "a#b", false},
        {"s", "k", " v", false},
        {"s", "k", "v\t", false},
        {"s", "k", "http://h/p?a=b", true},
        {"s[1", "k", "v", true},
        {"s", "k[1]", "v", true},
        {"s", "k", "[x]", true},
        {"s", "k", "in side", true},
        {"s", "k", "", true},
        {"with space", "dotted.key", "\"quoted\"", true},
        {"", "top", "1", true},
    };
    // The options bring Python's reader close to this format: ";" and "#" start comments inside a
    // line, "%" has no special meaning, and optionxform=str keeps the case of key names.
    std::string python = "import configparser,sys\n"
                         "c=configparser.ConfigParser(strict=False,interpolation=None,"
                         "inline_comment_prefixes=(';','#'),empty_lines_in_values=False)\n"
                         "c.optionxform=str\n"
                         "c.read(sys.argv[1])\n";
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        const std::string path = Path("case" + std::to_string(i) + ".ini");
        YProfile profile(Zyn::File::YPath(path), Seconds(1));
        const auto error =
            ZynTest::CatchYError([&] { profile.PutKeyValue(c.section, c.key, c.value); });
        EXPECT_EQ(error.raised, !c.taken) << i;
        if (error.raised)
        {
            EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM)) << i;
        }
        // Also run after a refusal, to show that the rejected text has not reached the file.
        profile.Commit();
        YProfile reread(Zyn::File::YPath(path), Seconds(1));
        if (!c.taken)
        {
            EXPECT_EQ(ReadFile(path), "") << i;
            continue;
        }
        // GetKeyValues returns the stored text without expanding macros, so the comparison sees
        // exactly what was read.
        const std::vector<YString> values = reread.GetKeyValues(c.section, c.key);
        EXPECT_EQ(values, std::vector<YString>{c.value}) << i;
        // The nameless section is never listed, so for it the expected list is empty.
        EXPECT_EQ(reread.GetSections(Zyn::Match::AnyDescriptor()),
                  c.section.empty() ? std::vector<YString>{} : std::vector<YString>{c.section})
            << i;
        // Python's reader has no nameless section.
        if (!c.section.empty())
        {
            EXPECT_EQ(ZynTest::RunPython(python + "print(c[sys.argv[2]][sys.argv[3]])\n",
                                         std::string(), {path, c.section, c.key}),
                      c.value + "\n")
                << i;
        }
    }
}

// A commit of nothing new leaves the file byte for byte, also after the
// commit that made new sections and keys.
TEST_F(ProfileFileTest, CommittingAgainChangesNothing)
{
    struct Case
    {
        std::string before;
        std::vector<std::vector<std::string>> puts;
    };
    // The cases vary what precedes a new section: an empty file, a last line without terminator,
    // CRLF, a lone comment, and blank lines already there. A separator added anew by each commit
    // would show up as growth.
    const std::vector<Case> cases = {
        {"", {{"a", "k", "1"}}},
        {"", {{"a", "k", "1"}, {"b", "k", "2"}, {"", "top", "0"}}},
        {"[s]\nk=1", {{"t", "k", "2"}}},
        {"[s]\r\nk=1\r\n", {{"t", "k", "2"}, {"s", "j", "3"}}},
        {"; only a comment\n", {{"t", "k", "2"}}},
        {kGolden, {{"fresh", "k", "v"}, {"debug", "level", "4"}}},
        {"[s]\nk=1\n\n\n", {{"t", "k", "2"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const std::string path = Path("case" + std::to_string(i) + ".ini");
        WriteFile(path, cases[i].before);
        {
            YProfile profile(Zyn::File::YPath(path), Seconds(1));
            for (const auto& put : cases[i].puts)
                profile.PutKeyValue(put[0], put[1], put[2]);
            profile.Commit();
            const std::string first = ReadFile(path);
            // The first commit has just added lines to the file. The second must recognise them as
            // already written.
            profile.Commit();
            EXPECT_EQ(ReadFile(path), first) << "same object, case " << i;
        }
        const std::string first = ReadFile(path);
        // Two rounds with new objects show that parsing the written file and committing it is
        // stable as well.
        for (int round = 0; round < 2; ++round)
        {
            YProfile reread(Zyn::File::YPath(path), Seconds(1));
            reread.Commit();
            EXPECT_EQ(ReadFile(path), first) << "re-read, case " << i << " round " << round;
        }
    }
}

// Files a crash or another editor left: NUL bytes at the end (a file padded
// with zeros) and lines ended by a lone CR. Commit reads the whole file and
// returns; NUL bytes at the end are no lines, and a commit that changes
// nothing leaves them; a written line (a key, the blank line before a new
// section, its header) ends like the line before it, so a blank line after a
// lone CR stays a line of its own. Each commit runs in a child that an alarm
// ends, so that a hang fails the case instead of the suite.
TEST_F(ProfileFileTest, TrailingNulBytesAndLoneCarriageReturnsReadBackAsWritten)
{
    // 70000 bytes are more than 64 KiB, so the zeros do not fit into a single block of that size.
    const std::string zeros64k(70000, '\0');
    struct Case
    {
        const char* what;
        std::string before;
        std::vector<std::vector<std::string>> puts;
        std::string after;
        // Section, key, value read back by a new object.
        std::vector<std::vector<std::string>> reads;
    };
    // Literals with a NUL carry their length, as in "[s]", LF, "k=v", LF and three NULs: 4 + 4 + 3
    // = 11. Trailing NULs stay when nothing changes and are dropped when a change is written,
    // whereas a NUL inside an untouched line stays in both cases.
    const std::vector<Case> cases = {
        {"NULs after a key, nothing changed",
         std::string("k=v\0\0", 5),
         {},
         std::string("k=v\0\0", 5),
         {{"", "k", "v"}}},
        {"NULs after a key, a key added",
         std::string("k=v\0\0", 5),
         {{"", "a", "1"}},
         "k=v\na=1\n",
         {{"", "k", "v"}, {"", "a", "1"}}},
        {"NULs after a terminated line",
         std::string("[s]\nk=v\n\0\0\0", 11),
         {{"s", "j", "2"}},
         "[s]\nk=v\nj=2\n",
         {{"s", "k", "v"}, {"s", "j", "2"}}},
        {"NULs past one read chunk",
         "[s]\r\nk=v\r\n" + zeros64k,
         {{"s", "k", "w"}},
         "[s]\r\nk=w\r\n",
         {{"s", "k", "w"}}},
        {"NULs past one read chunk, nothing changed",
         "[s]\nk=v\n" + zeros64k,
         {},
         "[s]\nk=v\n" + zeros64k,
         {{"s", "k", "v"}}},
        {"nothing but NULs",
         std::string(4096, '\0'),
         {{"s", "k", "1"}},
         "[s]\nk=1\n",
         {{"s", "k", "1"}}},
        {"NUL inside a value",
         std::string("[s]\nk=a\0b\nj=1\n", 14),
         {{"s", "j", "2"}},
         std::string("[s]\nk=a\0b\nj=2\n", 14),
         {{"s", "j", "2"}}},
        {"new section after a lone CR in an LF file",
         "[s]\nk=1\r",
         {{"t", "k", "2"}},
         "[s]\nk=1\r\r[t]\rk=2\r",
         {{"s", "k", "1"}, {"t", "k", "2"}}},
        {"new section after a lone CR, NULs after it",
         std::string("[s]\nk=1\r\0\0", 10),
         {{"t", "k", "2"}},
         "[s]\nk=1\r\r[t]\rk=2\r",
         {{"s", "k", "1"}, {"t", "k", "2"}}},
        {"new key after a lone CR",
         "[s]\nk=1\r",
         {{"s", "j", "2"}},
         "[s]\nk=1\rj=2\r",
         {{"s", "k", "1"}, {"s", "j", "2"}}},
        {"lone CR file",
         "[s]\rk=1\r",
         {{"t", "k", "2"}, {"s", "j", "3"}},
         "[s]\rk=1\rj=3\r\r[t]\rk=2\r",
         {{"s", "k", "1"}, {"s", "j", "3"}, {"t", "k", "2"}}},
        {"lone CR line inside a CRLF file",
         "[s]\r\nk=1\r[u]\r\nq=1\r\n",
         {{"s", "j", "2"}, {"t", "k", "3"}},
         "[s]\r\nk=1\rj=2\r[u]\r\nq=1\r\n\r\n[t]\r\nk=3\r\n",
         {{"s", "j", "2"}, {"u", "q", "1"}, {"t", "k", "3"}}},
        {"LF after CRLF",
         "[s]\r\nk=1\n",
         {{"t", "k", "2"}},
         "[s]\r\nk=1\n\n[t]\nk=2\n",
         {{"s", "k", "1"}, {"t", "k", "2"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = Path("case" + std::to_string(i) + ".ini");
        WriteFile(path, c.before);
        // If a commit hangs, the alarm kills the child after 60 seconds and the exit status is not
        // 0, so the suite can go on to report it.
        const ZynTest::ChildResult committed =
            ZynTest::RunInChild([&](const std::function<void(const std::string&)>& say) {
                ::alarm(60);
                YProfile profile(Zyn::File::YPath(path), Seconds(1));
                for (const auto& put : c.puts)
                    profile.PutKeyValue(put[0], put[1], put[2]);
                profile.Commit();
                // The same object committing again writes nothing new.
                const std::string first = ReadFile(path);
                profile.Commit();
                if (ReadFile(path) != first)
                    say("second commit changed the file\n");
                return 0;
            });
        // Stops here on failure, since the file of a child that died says nothing useful about the
        // result.
        ASSERT_EQ(committed.exitStatus, 0) << committed.output;
        EXPECT_EQ(committed.output, "");
        EXPECT_EQ(ReadFile(path), c.after);

        YProfile reread(Zyn::File::YPath(path), Seconds(1));
        for (const auto& read : c.reads)
            EXPECT_EQ(reread.GetKeyValues(read[0], read[1]), std::vector<YString>{read[2]})
                << read[0] << "/" << read[1];
        reread.Commit();
        EXPECT_EQ(ReadFile(path), c.after);
    }
}

// A key or section another process deleted stays deleted when a process
// that read it before commits something else; what it wrote itself stays.
TEST_F(ProfileFileTest, CommitDoesNotBringBackWhatAnotherWriterDeleted)
{
    WriteFile(Path(), "[s]\ngone=1\nkept=1\n[old]\nq=1\n[revived]\nr=1\n");
    // Read before the other process deletes anything, so this object still holds the old keys and
    // sections when it commits.
    YProfile mine(Zyn::File::YPath(Path()), Seconds(1));
    const auto result = ZynTest::RunInChild([&](const std::function<void(const std::string&)>&) {
        YProfile theirs(Zyn::File::YPath(Path()), Seconds(1));
        theirs.DeleteKey("s", "gone");
        theirs.DeleteSection("old");
        theirs.DeleteSection("revived");
        theirs.Commit();
        return 0;
    });
    ASSERT_EQ(result.exitStatus, 0);
    mine.PutKeyValue("s", "mine", "2");
    // The other process has deleted [revived] by now. Writing to it brings the section back with
    // the new key alone, while its old key "r" stays deleted.
    mine.PutKeyValue("revived", "new", "3");
    mine.Commit();
    EXPECT_EQ(ReadFile(Path()), "[s]\nkept=1\nmine=2\n[revived]\nnew=3\n");
    // The commit also brings the memory up to date, so the deleted key and section are gone from
    // this object too.
    EXPECT_EQ(mine.GetKeyValue("s", "gone", "none"), "none");
    EXPECT_EQ(mine.GetSections(Zyn::Match::AnyDescriptor()),
              (std::vector<YString>{"s", "revived"}));
}

TEST_F(ProfileFileTest, NewProfileFileIsPrivate)
{
    // With the mask cleared, the mode found below comes from the profile code and not from the
    // environment of the test run. The old mask is put back before the checks.
    const mode_t mask = ::umask(0);
    YProfile profile(Zyn::File::YPath(Path()), Seconds(1));
    profile.PutKeyValue("s", "k", "v");
    profile.Commit();
    ::umask(mask);
    struct stat st = {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two processes released at one moment commit one file: each either wins
// or is refused and retries; both keys end up there.
TEST_F(ProfileFileTest, TwoProcessesCommittingAtOnceBothLand)
{
    for (int round = 0; round < 20; ++round)
    {
        const std::string path = Path("race" + std::to_string(round) + ".ini");
        WriteFile(path, "[s]\nbase=1\n");
        // The pipe serves as a starting gate. Each child closes its copy of the write end and
        // blocks in read, which returns 0 once the parent has closed the last copy, so both start
        // together.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (const char* name : {"a", "b"})
        {
            const pid_t pid = ::fork();
            if (pid == 0)
            {
                ::close(gate[1]);
                // Starts as a failure, so that an exception, an unexpected error or running out of
                // attempts is reported without further code.
                int status = 1;
                try
                {
                    YProfile profile(Zyn::File::YPath(path), Seconds(5));
                    profile.PutKeyValue("s", name, name);
                    char byte = 0;
                    if (::read(gate[0], &byte, 1) == 0) // closed: both go
                    {
                        // Gives up after 5000 refusals. With 200 microseconds between them that is
                        // at least one second of waiting.
                        for (int attempt = 0; attempt < 5000; ++attempt)
                        {
                            const auto error = ZynTest::CatchYError([&] { profile.Commit(); });
                            if (!error.raised)
                            {
                                status = 0;
                                break;
                            }
                            if (error.code != Zyn::ZYNERR_FILE_ACCESS_DENIED)
                                break;
                            ::usleep(200);
                        }
                    }
                }
                catch (...)
                {
                }
                ::_exit(status);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : children)
        {
            int status = -1;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Read after both children have ended. The key present before the race must have survived
        // along with the two new ones.
        YProfile result(Zyn::File::YPath(path), Seconds(1));
        EXPECT_EQ(result.GetKeyValue("s", "a", ""), "a") << round;
        EXPECT_EQ(result.GetKeyValue("s", "b", ""), "b") << round;
        EXPECT_EQ(result.GetKeyValue("s", "base", ""), "1") << round;
    }
}

} // namespace
