// The second pass over real trees, against a Python reference written from
// what each entry yields, with one, two and four streams.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/File/YFileManagerBase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Profile/SystemProfile.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/File/YFile.h"

#include "PassTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using Corvane::File::YFileAction;
using PassTest::Record;

namespace
{
// A directory under /tmp that every user may enter and read; removed with
// its contents.
class PublicDir
{
public:
    // mkdtemp fills in the XXXXXX in place, so it needs a writable string, and it makes the
    // directory with mode 0700. The chmod to 0755 is what lets another user id enter it.
    PublicDir()
    {
        std::string pattern = "/tmp/zynpass_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr || ::chmod(pattern.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make a public directory");
        m_path = pattern;
    }
    // The destructor removes the directory, so a copy would delete the tree while the other object
    // still names it.
    PublicDir(const PublicDir&) = delete;
    PublicDir& operator=(const PublicDir&) = delete;
    ~PublicDir() { ZynTest::TempDir::Remove(m_path); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Path of the separate program that runs the walk in its own process, for the tests that need it
// under strace or under another user id. The directory is set at build time through
// ZYN_TEST_HELPER_DIR.
std::string Helper()
{
    return std::string(ZYN_TEST_HELPER_DIR) + "/corvane_File_helper_Walk";
}

// Gives each test a newly made tree. The selection text in m_spec goes both to the Python
// reference and to the pass under test, so any difference in output comes from the walk and not
// from its input.
class SecondPassTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_top = m_dir / "T";
        ZynTest::RunPython(PassTest::s_makeTree, std::string(), {m_top, "7"});
        m_spec = PassTest::TreeSelections(m_top);
    }

    // Starts the script anew on each call, and the script looks at the file system as it is then.
    // Call it while the tree is at rest, or its answer will not match a walk made at another
    // moment.
    std::string Reference(const std::vector<std::string>& args = {}) const
    {
        return ZynTest::RunPython(PassTest::s_secondPassReference, m_spec, args);
    }

    // Drives a fresh pass over m_spec and returns the records of its answers. Nothing carries over
    // between calls, so runs with different streams and seeds can be compared with one reference.
    // The empty function stands where the cancellation test passes its callback.
    std::vector<Record> Run(unsigned int streams, unsigned int seed, unsigned int closeAfter = 0)
    {
        // Declared before the pass that is built on it, so it is destroyed after the pass.
        PassTest::FakeObject object;
        PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(m_spec), "o1",
                                           boost::function<bool()>());
        return PassTest::Drive(
            pass, object, streams, seed, [&] { return pass.InFilePhase(); }, 1000000, closeAfter);
    }

    // Holds the tree under T. Files that a test needs for itself, such as the spec, config and
    // trace, go beside T so that they do not change the tree.
    ZynTest::TempDir m_dir;
    std::string m_top;
    std::string m_spec;
};

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa", at 0 and at 1.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The order of the streams' turns: directories on one stream first, with
// FLUSH_REPLY for the others, then COMMIT_REQUIRED to it, then files to all;
// every stream ends with NO_MORE_FILES.
void ExpectStreamProtocol(const std::vector<Record>& records, unsigned int streams)
{
    // Guards the front() below. A failed ASSERT leaves just this function, and the calling test
    // carries on.
    ASSERT_FALSE(records.empty());
    // Whichever stream was answered first is taken as the one that walks the directories. This
    // suits runs in which no stream is closed, because closing that stream moves the walk to
    // another.
    const std::string directoryStream = records.front().stream;
    bool filePhase = false;
    unsigned int commits = 0;
    std::set<std::string> fileStreams;
    for (const Record& record : records)
    {
        // The flag is never cleared, so after the first file record the looser file rules apply to
        // the rest, and a COMMIT_REQUIRED or FLUSH_REPLY that comes later fails.
        if (record.phase == "F")
            filePhase = true;
        EXPECT_EQ(record.tag, "filemgr");
        if (!filePhase)
        {
            if (record.stream != directoryStream)
            {
                EXPECT_EQ(record.type, YFileAction::FLUSH_REPLY);
            }
            else if (record.type == YFileAction::COMMIT_REQUIRED)
            {
                // Counted in the directory phase alone, so the commit has to be recorded before
                // the pass reports the file phase.
                ++commits;
            }
            else
            {
                // The commits == 0 part demands that the commit closes the directory phase: an
                // entry handed out after it but still in phase D fails here.
                EXPECT_TRUE(PassTest::IsWalkAction(record.type) && commits == 0)
                    << YFileAction::ActionToString(record.type);
            }
        }
        else
        {
            EXPECT_TRUE(PassTest::IsWalkAction(record.type) ||
                        record.type == YFileAction::NO_MORE_FILES)
                << YFileAction::ActionToString(record.type);
            if (PassTest::IsWalkAction(record.type))
                fileStreams.insert(record.stream);
        }
    }
    EXPECT_EQ(commits, 1u);
    if (streams > 1)
    {
        // The formatted actions do not show which stream got what, so a pass that gave each file
        // to a single stream would still equal the reference. This check catches it.
        EXPECT_GT(fileStreams.size(), 1u);
    }
    std::map<std::string, YFileAction::ActionType> last;
    // Later records overwrite earlier ones, which leaves the final answer of each stream. The size
    // check then shows that no stream went without an answer.
    for (const Record& record : records)
        last[record.stream] = record.type;
    EXPECT_EQ(last.size(), streams);
    for (const auto& stream : last)
        EXPECT_EQ(stream.second, YFileAction::NO_MORE_FILES) << stream.first;
}
} // namespace

TEST_F(SecondPassTest, ActionsEqualTheReferenceWithOneTwoAndFourStreams)
{
    // The counts that follow test the reference itself. If the tree lacked some kind of entry,
    // comparing the walk with it would prove nothing about that kind.
    const std::string expected = Reference();
    // The tree gives every kind of answer.
    EXPECT_GT(Count(expected, "D INCLUDE 1 "), 5u);
    EXPECT_GT(Count(expected, "F INCLUDE 0 "), 10u);
    EXPECT_GT(Count(expected, " EXCLUDE 1 "), 0u);
    EXPECT_GT(Count(expected, " EXCLUDE 0 "), 0u);
    EXPECT_EQ(Count(expected, "fifo"), 0u);
    EXPECT_EQ(Count(expected, "/sock\n"), 0u);
    // The number after the action is the directory flag. This entry is expected with 0 and in the
    // file phase, so it is handed out as an entry of its own and not entered.
    EXPECT_EQ(Count(expected, "F INCLUDE 0 " + m_top + "/a/linkdir\n"), 1u);
    // The bytes 0xff 0xfe are not valid UTF-8, so this name survives only if paths are carried as
    // raw bytes.
    EXPECT_EQ(Count(expected, "\xff\xfe.bin"), 1u);
    // The unselected directories above the roots come first, topmost first.
    EXPECT_EQ(expected.find("D INCLUDE 1 /tmp\n"), 0u) << expected.substr(0, 200);

    for (unsigned int streams : {1u, 2u, 4u})
    {
        for (unsigned int seed : {1u, 2u})
        {
            SCOPED_TRACE("streams " + std::to_string(streams) + " seed " + std::to_string(seed));
            const std::vector<Record> records = Run(streams, seed);
            // The same expected text serves for one, two and four streams: neither the number of
            // streams nor the order of their turns may change which entries come out or in what
            // order.
            EXPECT_EQ(PassTest::Format(records), expected);
            ExpectStreamProtocol(records, streams);
        }
    }
}

TEST_F(SecondPassTest, TheObjectHearsOnceWhenTheFilesStepBegins)
{
    // Streams told FLUSH_REPLY during the directories wait for the object's
    // progress; the move to the files is that progress, in the very call
    // that makes it, however the streams' turns fall.
    for (unsigned int seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PassTest::FakeObject object;
        PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(m_spec), "o1",
                                           boost::function<bool()>());
        std::atomic<unsigned int> heard{0};
        pass.SetFilesStepHook([&] { ++heard; });
        unsigned int calls = 0;
        // The phase callback doubles as the check. Whenever the phase is asked for, the hook must
        // have run once if the pass is in the files and not at all before, so a late or early
        // notice fails at the call where it happens.
        const std::vector<Record> records = PassTest::Drive(pass, object, 3, seed, [&] {
            const bool files = pass.InFilePhase();
            EXPECT_EQ(heard.load(), files ? 1u : 0u) << "after call " << calls;
            ++calls;
            return files;
        });
        EXPECT_EQ(heard.load(), 1u);
        EXPECT_EQ(PassTest::Format(records), Reference());
    }
}

// Here real threads call the pass with no order imposed on them, unlike the seeded runs. The
// checks therefore rely on order only where a single stream guarantees it.
TEST_F(SecondPassTest, StreamsCallingAtOnceShareOneWalk)
{
    const std::string expected = Reference();
    PassTest::FakeObject object;
    PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(m_spec), "o1",
                                       boost::function<bool()>());
    std::mutex mutex;
    std::vector<Record> records;
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s)
        streams.emplace_back([&, s] {
            const std::string stream = "s" + std::to_string(s);
            for (;;)
            {
                YFileAction action = pass.NextFile(stream);
                object.Handed(stream, action);
                const YFileAction::ActionType type = action.GetType();
                // The commit is reported by the stream that was asked for it, before that stream
                // calls NextFile again.
                if (type == YFileAction::COMMIT_REQUIRED)
                    object.Commit(stream);
                if (type == YFileAction::NO_MORE_FILES)
                    return;
                if (type == YFileAction::FLUSH_REPLY)
                {
                    // FLUSH_REPLY carries no entry. The stream gives up its time slice, so that
                    // the one walking the directories can get on, and then asks again.
                    std::this_thread::yield();
                    continue;
                }
                if (!PassTest::IsWalkAction(type))
                    continue;
                // The lock covers the list and not the call, so records of different streams may
                // be appended in another order than they were handed out. The order within one
                // stream is kept.
                std::lock_guard<std::mutex> lock(mutex);
                records.push_back(Record{stream, pass.InFilePhase() ? "F" : "D", type,
                                         action.m_isDirectory, action.m_path.AsUnixPath(), "", 0, 0,
                                         "", 0});
            }
        });
    // The records are read without the lock from here on, which is correct only once the threads
    // have ended.
    for (std::thread& stream : streams)
        stream.join();

    // The directories came in the reference's order on one stream; every
    // action was handed out exactly once.
    std::string directories;
    std::set<std::string> directoryStreams;
    for (const Record& record : records)
        if (record.phase == "D")
        {
            directoryStreams.insert(record.stream);
            directories += PassTest::Format({record});
        }
    EXPECT_EQ(directoryStreams.size(), 1u);
    // The reference lists directories first, so the text gathered here must be its beginning. A
    // walk that stopped early would also pass this line, but the comparison of the sorted lines
    // below would fail.
    EXPECT_EQ(expected.substr(0, directories.size()), directories);
    std::vector<std::string> got = ZynTest::Lines(PassTest::Format(records));
    std::vector<std::string> want = ZynTest::Lines(expected);
    // Sorting removes the chance order between streams but keeps repeated lines, so an entry
    // handed out twice or lost still shows.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(SecondPassTest, ATreeChangingDuringTheWalkEndsTheWalkCleanly)
{
    std::atomic<bool> stop{false};
    const std::string churn = m_top + "/a/churn";
    // Keeps building and removing one subtree while the walks run, so that entries can vanish
    // between any two steps. Results of the calls are ignored, and each round starts again from
    // mkdir.
    std::thread changer([&] {
        while (!stop.load())
        {
            ::mkdir(churn.c_str(), 0755);
            ::mkdir((churn + "/sub").c_str(), 0755);
            for (int i = 0; i < 20; ++i)
                ZynTest::WriteFile(churn + "/sub/f" + std::to_string(i) + ".bin", "x");
            ZynTest::TempDir::Remove(churn);
        }
    });
    for (unsigned int seed = 0; seed < 6; ++seed)
    {
        // The result is not compared with the reference, because no fixed answer exists for a
        // moving tree. What is checked is where the paths lie and which of them may fail.
        for (const Record& record : Run(2, seed))
        {
            if (!PassTest::IsWalkAction(record.type))
                continue;
            // Only the tree and the directories above it are ever named.
            const bool inTree = record.path.compare(0, m_top.size() + 1, m_top + "/") == 0;
            // True when the path is a leading part of m_top: for a top of /tmp/d/T, both /tmp and
            // /tmp/d/T itself match.
            const bool above = m_top.compare(0, record.path.size(), record.path) == 0;
            EXPECT_TRUE(inTree || above) << record.path;
            // An entry that vanished between listing and examining is an
            // error of that entry alone.
            if (record.type == YFileAction::FILE_ERROR || record.type == YFileAction::ENUM_ERROR)
            {
                EXPECT_EQ(record.path.compare(0, churn.size(), churn), 0) << record.path;
            }
        }
    }
    // The thread loops until this is set, so it must come before the join. The checks above are
    // EXPECTs for a reason: an ASSERT would return past the join, and destroying a joinable
    // std::thread terminates the program.
    stop = true;
    changer.join();
}

TEST_F(SecondPassTest, AClosedDirectoryStreamHandsItsWalkOn)
{
    const std::string expected = Reference();
    for (unsigned int streams : {2u, 4u})
    {
        // The last argument is closeAfter, so the stream walking the directories is closed early
        // in its work. The output must still equal the reference, which means the handover neither
        // repeats nor drops an entry.
        const std::vector<Record> records = Run(streams, 5, 3);
        EXPECT_EQ(PassTest::Format(records), expected);
        // The walk of the directories went on, on another stream.
        std::set<std::string> directoryStreams;
        for (const Record& record : records)
            if (record.phase == "D" && PassTest::IsWalkAction(record.type))
                directoryStreams.insert(record.stream);
        // Two even when four streams are open: the successor keeps the directory walk to its end,
        // and it does not move about among the remaining streams.
        EXPECT_EQ(directoryStreams.size(), 2u);
    }
}

TEST_F(SecondPassTest, AForcedEnumerationErrorEndsTheDirectoryAtThatEntryInBothPhases)
{
    const std::string forced = m_top + "/a/skip";
    Zyn::Profile::Put<Zyn::YString>("debug", "testForceEnumerationErrorOnPath", forced);
    const std::vector<Record> records = Run(2, 3);
    Zyn::Profile::Put<Zyn::YString>("debug", "testForceEnumerationErrorOnPath", "");

    // The reference is given the same path, so it breaks off that directory at the same entry.
    EXPECT_EQ(PassTest::Format(records), Reference({forced}));
    unsigned int errors = 0;
    for (const Record& record : records)
    {
        if (record.type != YFileAction::ENUM_ERROR)
            continue;
        ++errors;
        // The error names the directory being listed, not the entry at which the listing was made
        // to fail.
        EXPECT_EQ(record.path, m_top + "/a");
        EXPECT_EQ(record.code, 58u);
        EXPECT_EQ(record.mask, 15u);
        EXPECT_EQ(record.info, "Test file enumeration error forced by config file.");
    }
    // The directory is listed once for each phase, and the forced failure meets it both times.
    EXPECT_EQ(errors, 2u);
}

TEST_F(SecondPassTest, ACancelledJobStopsEveryStepOfTheWalkAndLosesNoEntry)
{
    bool cancelled = false;
    PassTest::FakeObject object;
    // The callback reads the local flag by reference, so setting cancelled takes effect at the
    // next call of NextFile.
    PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(m_spec), "o1",
                                       [&] { return cancelled; });
    std::vector<Record> records;
    // Takes one turn of a stream by hand, telling the object of each answer. A call that throws
    // adds no record, so the list holds exactly what was handed out.
    auto next = [&](const char* stream) {
        YFileAction action = pass.NextFile(stream);
        object.Handed(stream, action);
        if (action.GetType() == YFileAction::COMMIT_REQUIRED)
            object.Commit(stream);
        records.push_back(Record{stream, pass.InFilePhase() ? "F" : "D", action.GetType(),
                                 action.m_isDirectory, action.m_path.AsUnixPath(),
                                 action.GetSourceTag(), 0, 0, "", 0});
        return action.GetType();
    };
    auto expectCancelled = [&](const char* stream) {
        try
        {
            pass.NextFile(stream);
            // Reached only if NextFile returned. It marks the failure and lets the test go on.
            ADD_FAILURE() << "no error";
        }
        catch (const Backup::YFatalError& e)
        {
            EXPECT_EQ(e.GetCcode(), 514u);
            EXPECT_EQ(e.GetMessageMask(), 510u);
            EXPECT_EQ(e.GetInfo(), "Aborting second pass file enumeration (in enumerate next) "
                                   "due to job cancellation.");
            EXPECT_EQ(std::string(e.GetFunction()), "EnumerateNext");
            EXPECT_EQ(std::string(e.GetFile()), "Corvane/File/YFileManagerBase");
        }
    };

    for (int i = 0; i < 4; ++i)
        next("s0");
    cancelled = true;
    expectCancelled("s0");
    // The second call must fail like the first. Together with the final comparison this shows that
    // the throw leaves the position of the walk as it was.
    expectCancelled("s0");
    // Another stream is answered without a step of the walk.
    EXPECT_EQ(next("s1"), YFileAction::FLUSH_REPLY);
    cancelled = false;
    // The calls themselves do the work: s0 finishes the directories and commits, so the next
    // cancellation falls among the files.
    while (next("s0") != YFileAction::COMMIT_REQUIRED)
    {
    }
    // Six turns alternate, three each for s0 and s1, so that both streams take part in the file
    // phase before it is cancelled.
    for (int i = 0; i < 6; ++i)
        next(i % 2 == 0 ? "s0" : "s1");
    cancelled = true;
    expectCancelled("s1");
    cancelled = false;
    while (next("s1") != YFileAction::NO_MORE_FILES)
    {
    }
    // The walk was cancelled once among the directories and once among the files, yet its actions
    // must equal those of an undisturbed reference.
    EXPECT_EQ(PassTest::Format(records), Reference());
    // Once the walk is over, a cancelled job still gets its answer.
    cancelled = true;
    EXPECT_EQ(next("s0"), YFileAction::NO_MORE_FILES);
    EXPECT_EQ(next("s1"), YFileAction::NO_MORE_FILES);
}

TEST_F(SecondPassTest, LogLinesNameThePassAndItsObject)
{
    // The prefix names the pass's own class and its object.
    ZynTest::ScopedRecordingLogger logger({510});
    Run(1, 1);
    const std::vector<Zyn::YString> roots = logger->LinesContaining(
        "FileManager o1: Starting enumeration of selection root: " + m_top + "/a");
    // Once in each phase.
    EXPECT_EQ(roots.size(), 2u);
    // This line is expected once over the whole run, while the line for a root that is walked
    // comes in each phase.
    EXPECT_EQ(logger
                  ->LinesContaining("FileManager o1: YFileManager Enumeration Root: " + m_top +
                                    "/missing")
                  .size(),
              1u);
    // Lines of a type that is not enabled are not written.
    EXPECT_TRUE(logger->LinesContaining("Considering: ").empty());
}

TEST_F(SecondPassTest, StepTextsAndAnInvalidStep)
{
    using Corvane::File::YFileManagerBase;
    EXPECT_EQ(YFileManagerBase::EnumerationStepToString(YFileManagerBase::ONLY_DIRS),
              "EnumerationStep::ONLY_DIRS");
    // The value 4 matches no named step, and the function has to answer with a fallback text
    // instead of failing.
    EXPECT_EQ(YFileManagerBase::EnumerationStepToString(
                  static_cast<YFileManagerBase::EnumerationStep>(4)),
              "Uknown EnumerationStep");
    PassTest::FakeObject object;
    PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(m_spec), "o1",
                                       boost::function<bool()>());
    // Puts the pass in a state that the walk does not reach by itself. NextFile must then throw
    // and not hand out an action.
    pass.SetStep(static_cast<YFileManagerBase::EnumerationStep>(4));
    const auto e = ZynTest::ExpectYError([&] { pass.NextFile("s0"); });
    EXPECT_EQ(e.code, 86u);
    EXPECT_EQ(e.info, "YFileManager is in an invalid state.");
    EXPECT_EQ(e.function, "NextFile");
    EXPECT_EQ(pass.GetLogPrefix(), "o1");
}

TEST_F(SecondPassTest, FifosSocketsAndKernelFilesAreNeitherHandedOutNorOpened)
{
    // The extra selection goes to the helper program alone. Reference() still uses m_spec, so
    // equal output shows that the added tree yielded no action.
    const std::string spec = m_spec + "include tree any /proc/sys/kernel\n";
    const std::string specFile = m_dir / "spec";
    ZynTest::WriteFile(specFile, spec);
    const std::string config = m_dir / "config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    const std::string trace = m_dir / "trace";
    // strace follows threads and children with -f and writes the openat calls to a file, which
    // keeps them out of the output compared below. Leak detection is off because LeakSanitizer
    // does not work under ptrace. After 120 seconds timeout ends the run with a nonzero status.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"timeout", "120", "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e",
         "trace=openat", "-o", trace, Helper(), config, specFile, "2", "1"});
    ASSERT_EQ(result.exitStatus, 0);
    // The kernel's files give nothing: the actions are those without them.
    EXPECT_EQ(result.output, Reference());
    EXPECT_EQ(result.output.find("/proc/"), std::string::npos);

    const std::string opened = ZynTest::RunProgram({"cat", trace}).output;
    // Proves that the trace really recorded the walk. Without it, the searches below would also
    // succeed on an empty trace.
    EXPECT_NE(opened.find("\"" + m_top + "/a\""), std::string::npos) << "no directory seen";
    EXPECT_EQ(opened.find(m_top + "/a/fifo"), std::string::npos);
    EXPECT_EQ(opened.find(m_top + "/b/c/sock"), std::string::npos);
    // The trailing slash limits the search to what lies beneath the directory. Opening the
    // directory itself is not ruled out.
    EXPECT_EQ(opened.find("/proc/sys/kernel/"), std::string::npos);
}

// Permission bits do not stop root, so the walk runs under another user id, through setpriv.
// Changing the id needs the privilege to do so, which the test process must have.
TEST(SecondPassAsUser, AnUnreadableDirectoryGivesAnEnumerationErrorAndTheWalkGoesOn)
{
    PublicDir dir;
    const std::string top = dir.Path() + "/T";
    ZynTest::RunPython(PassTest::s_makeTree, std::string(), {top, "11"});
    for (const char* locked : {"/a/locked", "/b/c/locked"})
    {
        const std::string path = top + locked;
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ZynTest::WriteFile(path + "/inside.bin", "x");
        // Comes last because a mode of 0 would keep an ordinary user from creating the file
        // inside.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    const std::string spec = PassTest::TreeSelections(top);
    const std::string specFile = dir.Path() + "/spec";
    ZynTest::WriteFile(specFile, spec);
    ASSERT_EQ(::chmod(specFile.c_str(), 0644), 0);
    const std::string config = dir.Path() + "/config";
    ASSERT_EQ(::mkdir(config.c_str(), 0777), 0);
    // mkdir applies the umask, so 0777 under a umask of 022 becomes 0755. The chmod gives the
    // other user the write access it needs.
    ASSERT_EQ(::chmod(config.c_str(), 0777), 0);

    // Clearing the supplementary groups matters as much as the ids, since a group kept from the
    // caller could still grant access.
    const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
    std::vector<std::string> walk(asNobody);
    walk.insert(walk.end(), {Helper(), config, specFile, "2", "4"});
    const ZynTest::ProgramResult result = ZynTest::RunProgram(walk);
    ASSERT_EQ(result.exitStatus, 0);

    // The reference has to run as the same user. Started with the caller's rights it could read
    // the locked directories and would list their contents.
    std::vector<std::string> reference(asNobody);
    reference.insert(reference.end(),
                     {ZynTest::PythonProgram(), "-c", PassTest::s_secondPassReference});
    const ZynTest::ProgramResult expected = ZynTest::RunProgram(reference, spec);
    ASSERT_EQ(expected.exitStatus, 0);
    EXPECT_EQ(result.output, expected.output);
    for (const char* locked : {"/a/locked", "/b/c/locked"})
    {
        // Included in the directory phase, then unreadable in both phases.
        EXPECT_EQ(Count(result.output, "D INCLUDE 1 " + top + locked + "\n"), 1u);
        EXPECT_EQ(Count(result.output, "D ENUM_ERROR 1 " + top + locked + "\n"), 1u);
        EXPECT_EQ(Count(result.output, "F ENUM_ERROR 1 " + top + locked + "\n"), 1u);
        // With the slash added this matches names inside the locked directory, such as inside.bin,
        // which must not appear.
        EXPECT_EQ(Count(result.output, top + locked + "/"), 0u);
    }
    // The walk went on past them.
    EXPECT_GT(Count(result.output, "F INCLUDE 0 " + top + "/a/"), 3u);
}

TEST(SecondPassRace, FilesReplacedAfterTheirDirectoryWasListedAreFileErrorsNotIncludes)
{
    ZynTest::TempDir dir;
    const std::string top = dir / "T";
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i)
    {
        files.push_back(top + "/f" + std::to_string(i) + ".bin");
        ZynTest::WriteFile(files.back(), "x");
    }
    PassTest::FakeObject object;
    PassTest::ObservedFileManager pass(object, PassTest::ParseSelections("include tree any " + top),
                                       "o1", boost::function<bool()>());
    // The directory phase, then the first file of the file phase: the
    // directory is listed now.
    std::string first;
    std::shared_ptr<const Backup::File::YWalkEntry> firstEntry;
    // Stops at the first file, whichever one the pass picks. The limit of 1000 calls turns a pass
    // that gives neither a file nor an end into a failed assertion below, not an endless loop.
    for (int call = 0; call < 1000 && first.empty(); ++call)
    {
        YFileAction action = pass.NextFile("s0");
        object.Handed("s0", action);
        if (action.GetType() == YFileAction::COMMIT_REQUIRED)
            object.Commit("s0");
        if (action.GetType() == YFileAction::INCLUDE && !action.m_isDirectory)
        {
            first = action.m_path.AsUnixPath();
            // Examined: the entry holds what its name was then, and what is
            // opened later must be that file.
            ASSERT_TRUE(action.m_walkEntry);
            EXPECT_TRUE(action.m_walkEntry->examined);
            struct stat held;
            ASSERT_EQ(::lstat(first.c_str(), &held), 0);
            // The inode recorded in the entry must be that of the name on disk. lstat looks at the
            // name itself and would not follow a link.
            EXPECT_EQ(static_cast<unsigned long long>(held.st_ino),
                      action.m_walkEntry->status.inode);
            EXPECT_EQ(action.m_walkEntry->status.kind, Backup::File::FILE_KIND_REGULAR);
            // Shares ownership of the entry, which is needed at the end of the test, long after
            // this action is gone.
            firstEntry = action.m_walkEntry;
        }
        ASSERT_NE(action.GetType(), YFileAction::NO_MORE_FILES);
    }
    ASSERT_FALSE(first.empty());
    // Every other file becomes a directory, a FIFO, a link to a directory or
    // goes away.
    std::map<std::string, std::string> changed;
    int kind = 0;
    for (const std::string& file : files)
    {
        if (file == first)
            continue;
        ASSERT_EQ(::unlink(file.c_str()), 0);
        // Eleven of the twelve files remain, so kind runs from 0 to 10: three become directories
        // (0, 4, 8), three FIFOs, three links, and two (3 and 7) are simply gone.
        switch (kind++ % 4)
        {
        case 0:
            ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
            changed[file] = "directory";
            break;
        case 1:
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            changed[file] = "fifo";
            break;
        case 2:
            // The link leads back to the directory being walked, so following it would bring the
            // walk to the same names again.
            ASSERT_EQ(::symlink(top.c_str(), file.c_str()), 0);
            changed[file] = "link";
            break;
        default:
            changed[file] = "gone";
            break;
        }
    }
    std::map<std::string, YFileAction::ActionType> seen;
    std::map<std::string, unsigned int> codes;
    for (int call = 0; call < 1000; ++call)
    {
        YFileAction action = pass.NextFile("s0");
        if (action.GetType() == YFileAction::NO_MORE_FILES)
            break;
        seen[action.m_path.AsUnixPath()] = action.GetType();
        codes[action.m_path.AsUnixPath()] = action.m_error.GetCcode();
        // Nothing else is left to include.
        EXPECT_NE(action.GetType(), YFileAction::INCLUDE) << action.m_path.AsUnixPath();
    }
    for (const auto& entry : changed)
    {
        SCOPED_TRACE(entry.first + " " + entry.second);
        // Listed as a regular file, examined as something else or nothing:
        // never included, and a link is never followed.
        ASSERT_EQ(seen.count(entry.first), 1u);
        // Indexing a map creates a missing key with a default value. The count check above makes
        // sure that the path was really handed out.
        EXPECT_EQ(seen[entry.first], YFileAction::FILE_ERROR);
        // A name that now holds something else must give the file-open error. For a name that is
        // gone, any nonzero code is accepted.
        if (entry.second != "gone")
        {
            EXPECT_EQ(codes[entry.first], static_cast<unsigned int>(Zyn::ZYNERR_FILE_OPEN));
        }
        else
        {
            EXPECT_NE(codes[entry.first], 0u);
        }
        EXPECT_EQ(seen.count(entry.first + "/"), 0u);
    }

    // The first file replaced by another after it was handed out: its open
    // for backup refuses the newcomer.
    const std::string moved = first + ".old";
    // Renaming keeps the old file alive, and with it its inode number. Had it been deleted, the
    // new file could be given the same number and pass for the old one.
    ASSERT_EQ(::rename(first.c_str(), moved.c_str()), 0);
    ZynTest::WriteFile(first, "y");
    Backup::File::YFile file;
    // The path is valid and readable, so a plain open would succeed. The refusal must come from
    // comparing the file found with what the entry recorded when it was examined.
    const ZynTest::CaughtError refused = ZynTest::ExpectYError([&] { file.OpenAt(*firstEntry); });
    EXPECT_EQ(refused.code, static_cast<unsigned int>(Zyn::ZYNERR_FILE_OPEN));
}
