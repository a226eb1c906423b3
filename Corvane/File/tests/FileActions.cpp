/*
 * Exercises the values a backup object hands to its streams: file status texts, actions with their
 * factories and printed form, and the wait for progress. Small helpers build sample errors and job
 * paths and print values through the stream operators, so expected strings pin the exact output. A
 * reader that counts its live instances lets the move and swap test follow ownership from one
 * action to the next until destruction. The waiting tests use a minimal backup object that passes
 * each wait to its progress event, which the test then notifies or cancels from another thread.
 * Each test builds its own objects and joins its threads before those objects go away.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/File/FileStatus.h"
#include "Corvane/File/IDatabase.h"
#include "Corvane/File/IFileBackup.h"
#include "Corvane/File/IFileManager.h"
#include "Corvane/File/IFileRestore.h"
#include "Corvane/File/YFileAction.h"
#include "Corvane/File/YProgressEvent.h"
#include "Zyn/String/YStream.h"

#include "ZynTest/ExpectYError.h"

using Corvane::File::FILE_STATUS;
using Corvane::File::YFileAction;
using Zyn::File::YPath;

namespace
{
// Goes through the stream operator, so an error raised while printing reaches the caller; the last
// check of PrintedForms depends on that.
Zyn::YString Print(const YFileAction& action)
{
    Zyn::YStream stream;
    stream << action;
    return stream;
}

// The code and the info text are what the tests read back; the other arguments are fixed filler.
Zyn::Exception::YError SampleError(unsigned int code, const char* info)
{
    return Zyn::Exception::YError(510, code, 0, info, 12, "Some/Source", "SomeFunction");
}

// Gives the expected text of an error inside a printed action, so PrintedForms checks that the
// error is embedded whole without fixing the error's own format here.
Zyn::YString ErrorText(const Zyn::Exception::YError& error)
{
    Zyn::YStream stream;
    stream << error;
    return stream;
}

// Varies the class of the last component alone. The parent keeps class 1538, so a directory flag
// taken from the wrong component would show up when the leaf is 1539.
Backup::YJobPath JobPathEndingIn(unsigned int leafClass)
{
    Backup::YJobPath path;
    path.AppendComponent(Backup::YJobPath::Component("fs", "", 1800, 0));
    path.AppendComponent(Backup::YJobPath::Component("home", "", 1538, 0));
    path.AppendComponent(Backup::YJobPath::Component("leaf", "", leafClass, 0));
    return path;
}

// Counts the readers alive, so a test sees when an action closes its file.
class CountingReader : public Corvane::Pieces::IPieceReader
{
public:
    // Keeps a reference to the counter, so the counter has to outlive every reader built on it.
    explicit CountingReader(std::atomic<int>& alive, unsigned int pieceSize)
        : m_alive(alive)
        , m_pieceSize(pieceSize)
    {
        // Raised once per construction and lowered once in the destructor: handing the owning
        // pointer around leaves the count as it was.
        ++m_alive;
    }
    ~CountingReader() override { --m_alive; }
    boost::shared_ptr<Corvane::Pieces::YPieceBase> GetMetadataPiece(Zyn::YString) override
    {
        // A null piece is enough, as these tests ask a reader for nothing but its piece size.
        return {};
    }
    boost::shared_ptr<Corvane::Pieces::YPieceBase>
    GetNextPiece(Corvane::Pieces::GetNextPieceStats&) override
    {
        return {};
    }
    // Serves as the reader's identity: sizes 100 and 200 tell two readers apart after a swap.
    unsigned int GetPieceSize() const override { return m_pieceSize; }

private:
    std::atomic<int>& m_alive;
    unsigned int m_pieceSize;
};
} // namespace

TEST(FileStatus, TextsBothWaysAndTheirErrors)
{
    // Indexed by value minus one, since the statuses start at 1: value 1 is "new" at index 0 and
    // value 8 is "legacy_ods" at index 7.
    const char* const texts[] = {"new",     "changed",     "duplicate",   "unknown",
                                 "removed", "dir_to_file", "file_to_dir", "legacy_ods"};
    for (unsigned int value = 1; value <= 8; ++value)
    {
        EXPECT_EQ(Corvane::File::FileStatusToString(static_cast<FILE_STATUS>(value)),
                  texts[value - 1]);
        EXPECT_EQ(Corvane::File::FileStatusFromString(texts[value - 1]), value);
        Zyn::YStream stream;
        stream << static_cast<FILE_STATUS>(value);
        EXPECT_EQ(Zyn::YString(stream), texts[value - 1]);
    }

    struct BadValue
    {
        unsigned int value;
        const char* text;
    };
    // One below the range, one above it, and the largest unsigned value, which the message shows
    // as -1 because the number is printed as signed.
    for (const BadValue& bad :
         {BadValue{0, "Invalid fileStatus value: 0"}, BadValue{9, "Invalid fileStatus value: 9"},
          BadValue{0xFFFFFFFFu, "Invalid fileStatus value: -1"}})
    {
        const auto e = ZynTest::ExpectYError(
            [&] { Corvane::File::FileStatusToString(static_cast<FILE_STATUS>(bad.value)); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.info, bad.text);
        EXPECT_EQ(e.function, "FileStatusToString");
        EXPECT_EQ(e.file, "Corvane/File/FileStatus");
        // The stream operator raises the same error instead of writing a number or nothing.
        const auto streamed = ZynTest::ExpectYError([&] {
            Zyn::YStream stream;
            stream << static_cast<FILE_STATUS>(bad.value);
        });
        EXPECT_EQ(streamed.info, bad.text);
    }
    // Matching is exact: another case, an empty text, a trailing blank and a mere prefix of
    // "legacy_ods" are all refused, and the message repeats the text as given.
    for (const char* text : {"Changed", "", "new ", "legacy"})
    {
        const auto e = ZynTest::ExpectYError([&] { Corvane::File::FileStatusFromString(text); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.info, std::string("Invalid fileStatus string: ") + text);
        EXPECT_EQ(e.function, "FileStatusFromString");
    }
}

TEST(FileAction, TypeNamesAndTheInvalidOne)
{
    // Indexed by the numeric value from 0 to 9, so reordering the enumeration breaks this test.
    const char* const names[] = {"EMPTY",      "NO_MORE_FILES", "FLUSH_REPLY", "COMMIT_REQUIRED",
                                 "INCLUDE",    "EXCLUDE",       "REMOVE",      "FILE_ERROR",
                                 "ENUM_ERROR", "TIMEOUT"};
    for (unsigned int value = 0; value < 10; ++value)
        EXPECT_EQ(YFileAction::ActionToString(static_cast<YFileAction::ActionType>(value)),
                  names[value]);
    // The first value past TIMEOUT and the largest one. Unlike the file status message, this one
    // prints the value unsigned, so 0xFFFFFFFF appears as 4294967295.
    for (unsigned int value : {10u, 0xFFFFFFFFu})
    {
        const auto e = ZynTest::ExpectYError(
            [&] { YFileAction::ActionToString(static_cast<YFileAction::ActionType>(value)); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.info, "Invalid ActionType: " + std::to_string(value));
        EXPECT_EQ(e.function, "ActionToString");
    }
}

TEST(FileAction, FactoriesSetTheirFieldsAndLeaveTheRest)
{
    const Zyn::Exception::YError error = SampleError(526, "gone");
    struct Case
    {
        YFileAction action;
        YFileAction::ActionType type;
        const char* path;
        bool isDirectory;
        // The Remove row passes 1 << 40, whose low 32 bits are all zero, so an id cut to 32 bits
        // would come back as 0.
        unsigned long long databaseId;
        const char* tag;
        bool hasError;
    };
    Case cases[] = {
        {YFileAction(), YFileAction::EMPTY, "", false, 0, "", false},
        {YFileAction(YFileAction::REMOVE, YPath("/a/b"), true, 77, "mine", error),
         YFileAction::REMOVE, "/a/b", true, 77, "mine", true},
        {YFileAction::NoMoreFiles("t1"), YFileAction::NO_MORE_FILES, "", false, 0, "t1", false},
        {YFileAction::FlushReply("t2"), YFileAction::FLUSH_REPLY, "", false, 0, "t2", false},
        {YFileAction::CommitRequired("t3"), YFileAction::COMMIT_REQUIRED, "", false, 0, "t3",
         false},
        {YFileAction::Timeout("t4"), YFileAction::TIMEOUT, "", false, 0, "t4", false},
        {YFileAction::Include(YPath("/x/d"), true, "t5"), YFileAction::INCLUDE, "/x/d", true, 0,
         "t5", false},
        {YFileAction::Exclude(YPath("/x/f"), false, "t6"), YFileAction::EXCLUDE, "/x/f", false, 0,
         "t6", false},
        {YFileAction::Remove(YPath("/x/r"), false, 1ULL << 40, "t7"), YFileAction::REMOVE, "/x/r",
         false, 1ULL << 40, "t7", false},
        {YFileAction::FileError(YPath("/x/e"), true, error, "t8"), YFileAction::FILE_ERROR, "/x/e",
         true, 0, "t8", true},
        // An enumeration error is always about a directory.
        {YFileAction::EnumError(YPath("/x/file.txt"), error, "t9"), YFileAction::ENUM_ERROR,
         "/x/file.txt", true, 0, "t9", true},
    };
    // Each row holds a finished action beside the values its fields must have; arguments a factory
    // does not take are expected as empty, zero or false.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(YFileAction::ActionToString(c.type) + " " + c.path);
        EXPECT_EQ(c.action.GetType(), c.type);
        EXPECT_EQ(c.action.m_path.AsUnixPath(), c.path);
        EXPECT_EQ(c.action.m_isDirectory, c.isDirectory);
        EXPECT_EQ(c.action.m_databaseId, c.databaseId);
        EXPECT_EQ(c.action.GetSourceTag(), c.tag);
        EXPECT_EQ(c.action.m_error.IsErrorSet(), c.hasError);
        // The code and text come from the one sample error at the top, so a row with an error
        // proves the whole error was stored and not just a flag.
        if (c.hasError)
        {
            EXPECT_EQ(c.action.m_error.GetCcode(), 526u);
            EXPECT_EQ(c.action.m_error.GetInfo(), "gone");
        }
        // No row sets these, so they show the defaults. The default status is the real value
        // "unknown" and not 0, which FileStatusToString refuses.
        EXPECT_TRUE(c.action.m_jobPath.IsEmpty());
        EXPECT_EQ(c.action.m_groupId, 0u);
        EXPECT_EQ(c.action.m_groupIdForRemove, 0u);
        EXPECT_EQ(c.action.m_fileStatus, Corvane::File::FILE_STATUS_UNKNOWN);
        EXPECT_EQ(c.action.m_pieceReader, nullptr);
    }
}

// This overload takes no directory flag and derives it from the job path's last component: class
// 1538 gives true, class 1539 gives false, and an empty path gives false.
TEST(FileAction, FileErrorWithAJobPathTakesItAndItsDirectoryFlag)
{
    const Zyn::Exception::YError error = SampleError(5, "denied");
    struct Case
    {
        Backup::YJobPath jobPath;
        bool isDirectory;
    };
    for (const Case& c : {Case{JobPathEndingIn(1538), true}, Case{JobPathEndingIn(1539), false},
                          Case{Backup::YJobPath(), false}})
    {
        const YFileAction action =
            YFileAction::FileError(YPath("/home/leaf"), c.jobPath, error, "objectbase");
        EXPECT_EQ(action.GetType(), YFileAction::FILE_ERROR);
        EXPECT_EQ(action.m_path.AsUnixPath(), "/home/leaf");
        EXPECT_EQ(action.m_isDirectory, c.isDirectory);
        EXPECT_EQ(action.m_jobPath, c.jobPath);
        // The count is checked beside equality, so a dropped component is reported as such.
        EXPECT_EQ(action.m_jobPath.GetComponentCount(), c.jobPath.GetComponentCount());
        EXPECT_EQ(action.m_databaseId, 0u);
        EXPECT_EQ(action.GetSourceTag(), "objectbase");
        EXPECT_EQ(action.m_error.GetInfo(), "denied");
    }
}

TEST(FileAction, PrintedForms)
{
    const Zyn::Exception::YError error = SampleError(527, "changed kind");

    // An empty action prints its type alone, without even a source.
    EXPECT_EQ(Print(YFileAction()), "FileAction(EMPTY)");
    EXPECT_EQ(Print(YFileAction::NoMoreFiles("objectbase")),
              "FileAction(NO_MORE_FILES, source: objectbase)");
    EXPECT_EQ(Print(YFileAction::FlushReply("filemgr")),
              "FileAction(FLUSH_REPLY, source: filemgr)");
    EXPECT_EQ(Print(YFileAction::CommitRequired("filemgr")),
              "FileAction(COMMIT_REQUIRED, source: filemgr)");
    EXPECT_EQ(Print(YFileAction::Timeout("removemgr")), "FileAction(TIMEOUT, source: removemgr)");

    struct IncludeCase
    {
        unsigned int groupId;
        unsigned int groupIdForRemove;
        const char* text;
    };
    // The remove group falls back to the group id when it is 0: 7 and 0 print 7 twice. With 0 and
    // 0 the fallback is 0 too and the field is left out; 9 and 4 print both numbers.
    for (const IncludeCase& c :
         {IncludeCase{7, 0,
                      "FileAction(INCLUDE, groupId: 7, groupIdForRemove: 7, source: filemgr, "
                      "path: /d/f, fileStatus changed, dbId: 12, isDir: 0)"},
          IncludeCase{0, 0,
                      "FileAction(INCLUDE, groupId: 0, source: filemgr, path: /d/f, "
                      "fileStatus changed, dbId: 12, isDir: 0)"},
          IncludeCase{9, 4,
                      "FileAction(INCLUDE, groupId: 9, groupIdForRemove: 4, source: filemgr, "
                      "path: /d/f, fileStatus changed, dbId: 12, isDir: 0)"}})
    {
        // Include takes a path, a directory flag and a tag; the rest is assigned afterwards on the
        // public fields.
        YFileAction include = YFileAction::Include(YPath("/d/f"), false, "filemgr");
        include.m_groupId = c.groupId;
        include.m_groupIdForRemove = c.groupIdForRemove;
        include.m_fileStatus = Corvane::File::FILE_STATUS_CHANGED;
        include.m_databaseId = 12;
        EXPECT_EQ(Print(include), c.text);
    }
    // Untouched fields still print here: the status as "unknown" and the database id as 0, while
    // the remove group stays out.
    YFileAction directory = YFileAction::Include(YPath("/d"), true, "filemgr");
    EXPECT_EQ(Print(directory), "FileAction(INCLUDE, groupId: 0, source: filemgr, path: /d, "
                                "fileStatus unknown, dbId: 0, isDir: 1)");

    // An exclusion prints neither the directory flag nor a status, although the flag is set here.
    YFileAction exclude = YFileAction::Exclude(YPath("/d/x"), true, "filemgr");
    exclude.m_groupId = 3;
    EXPECT_EQ(Print(exclude), "FileAction(EXCLUDE, groupId: 3, source: filemgr, path: /d/x)");

    YFileAction remove = YFileAction::Remove(YPath("/d/r"), false, 99, "removeunsel");
    remove.m_groupId = 4;
    EXPECT_EQ(Print(remove),
              "FileAction(REMOVE, groupId: 4, source: removeunsel, path: /d/r, dbId: 99)");

    // The expected text is assembled from ErrorText, so a change in how errors print does not
    // break this check.
    YFileAction fileError = YFileAction::FileError(YPath("/d/e"), false, error, "protectedpath");
    fileError.m_groupId = 5;
    EXPECT_EQ(Print(fileError), "FileAction(FILE_ERROR, groupId: 5, source: protectedpath, "
                                "path: /d/e, error = " +
                                    ErrorText(error) + ")");
    const YFileAction enumError = YFileAction::EnumError(YPath("/d"), error, "filemgr");
    EXPECT_EQ(Print(enumError), "FileAction(ENUM_ERROR, groupId: 0, source: filemgr, path: /d, "
                                "error = " +
                                    ErrorText(error) + ")");

    // The constructor accepts a type outside the enumeration, and printing it gives a fixed text,
    // whereas ActionToString raises error 58 for the same value.
    const YFileAction invalid(static_cast<YFileAction::ActionType>(10), YPath("/d"), false, 0, "x",
                              Zyn::Exception::YError());
    EXPECT_EQ(Print(invalid), "<<Invalid FileAction>>");

    // An included item whose status is no status cannot be printed.
    YFileAction bad = YFileAction::Include(YPath("/d/f"), false, "filemgr");
    bad.m_fileStatus = static_cast<FILE_STATUS>(0);
    // The error is the one FileStatusToString raises for 0, passed on through the action's stream
    // operator.
    const auto e = ZynTest::ExpectYError([&] { Print(bad); });
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.info, "Invalid fileStatus value: 0");
}

TEST(FileAction, MoveAndSwapCarryTheReaderAndDestructionClosesIt)
{
    // Declared outside the block below, so it outlives every reader that refers to it.
    std::atomic<int> alive{0};
    {
        YFileAction first = YFileAction::Include(YPath("/a"), false, "one");
        first.m_pieceReader.reset(new CountingReader(alive, 100));
        first.m_groupId = 11;
        first.m_jobPath = JobPathEndingIn(1539);
        first.m_error = SampleError(7, "kept");

        YFileAction moved(std::move(first));
        // The reader pointer is the one moved-from field checked; nothing is asserted about what
        // the others hold after the move.
        EXPECT_EQ(first.m_pieceReader, nullptr);
        ASSERT_NE(moved.m_pieceReader, nullptr);
        EXPECT_EQ(moved.m_pieceReader->GetPieceSize(), 100u);
        EXPECT_EQ(moved.m_groupId, 11u);
        EXPECT_EQ(moved.m_jobPath, JobPathEndingIn(1539));
        EXPECT_EQ(moved.m_error.GetInfo(), "kept");
        EXPECT_EQ(moved.GetSourceTag(), "one");
        // Still one: the move handed the reader over and built no second one.
        EXPECT_EQ(alive.load(), 1);

        YFileAction second = YFileAction::Exclude(YPath("/b"), true, "two");
        second.m_pieceReader.reset(new CountingReader(alive, 200));
        // Both sides own a reader, so the checks below show that type, tag, group and reader
        // change places together.
        moved.Swap(second);
        EXPECT_EQ(moved.GetSourceTag(), "two");
        EXPECT_EQ(moved.GetType(), YFileAction::EXCLUDE);
        EXPECT_EQ(moved.m_pieceReader->GetPieceSize(), 200u);
        EXPECT_EQ(second.GetSourceTag(), "one");
        EXPECT_EQ(second.m_pieceReader->GetPieceSize(), 100u);
        EXPECT_EQ(second.m_groupId, 11u);
        EXPECT_EQ(alive.load(), 2);

        // Replacing an action's content, as the piece manager does, closes
        // the reader that went out with it.
        YFileAction empty;
        second.Swap(empty);
        // Still two: the swap destroys nothing, it only moves the 100-byte reader into the action
        // named empty.
        EXPECT_EQ(alive.load(), 2);
        {
            // Takes the reader over and ends with this block, which destroys it; the reader of
            // size 200 in moved is the one left.
            YFileAction gone(std::move(empty));
        }
        EXPECT_EQ(alive.load(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
}

namespace
{
// The smallest object a stream could be given: progress through the event.
class WaitingObject : public Corvane::File::IFileBackup
{
public:
    YFileAction NextFile(const Zyn::YString&) override { return YFileAction::NoMoreFiles("t"); }
    void DatabaseCommit(const Zyn::YString&, unsigned int, const Zyn::Type::YUuid&) override {}
    void SetDatabaseIds(const std::vector<std::pair<YPath, unsigned long long>>&) override {}
    bool IsRecoverableBackupFileError(const YPath&, const Zyn::Exception::YError&) override
    {
        return true;
    }
    bool IsRecoverableBackupEnumError(const YPath&, const Zyn::Exception::YError&) override
    {
        return true;
    }
    std::vector<YWarning> GetAndClearBackupWarnings() override { return {}; }
    // Passes the event's answer on unchanged: true for progress or cancellation, false when the
    // limit ran out.
    bool WaitForProgress(const Zyn::Time::YDuration& limit) override
    {
        return m_progress.Wait(limit);
    }

    // Public, so a test can notify or cancel from another thread while a wait is running.
    Corvane::File::YProgressEvent m_progress;
};

Zyn::Time::YDuration Milliseconds(unsigned long long count)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, count);
}
} // namespace

TEST(StreamInterfaces, LogPrefixIsEmptyUnlessGiven)
{
    WaitingObject object;
    // Called through the base interface on an object that does not override it, so the empty text
    // is the interface's default.
    const Corvane::File::ILogPrefix& prefix = object;
    EXPECT_EQ(prefix.GetLogPrefix(), "");
}

TEST(StreamInterfaces, WaitForProgressEndsAtProgressOrCancelAndOtherwiseAtItsLimit)
{
    WaitingObject object;
    using Clock = std::chrono::steady_clock;

    // Nothing happens: the wait lasts its limit and says so.
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(object.WaitForProgress(Milliseconds(50)));
    // Only a lower bound: a loaded machine may wake the thread late, which must not fail the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    // Progress made before the wait began does not end it.
    object.m_progress.Notify();
    EXPECT_FALSE(object.WaitForProgress(Milliseconds(20)));

    // Progress from another thread ends a long wait early.
    std::atomic<bool> done{false};
    // Notifies again and again, because a single notification could come before the wait below has
    // begun and, as just shown, would then not end it.
    std::thread notifier([&] {
        while (!done.load())
        {
            object.m_progress.Notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    start = Clock::now();
    EXPECT_TRUE(object.WaitForProgress(Milliseconds(60000)));
    // Half of the wait's limit, which tells a wake-up from a timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    done = true;
    notifier.join();
    // One notification came from this thread and at least one from the notifier, or the long wait
    // would not have returned true.
    EXPECT_GE(object.m_progress.GetCount(), 2u);

    // Several waiters: one cancellation wakes them all, and every later wait
    // returns at once.
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (object.WaitForProgress(Milliseconds(60000)))
                ++woken;
        });
    // Gives the waiters time to enter their wait. One that arrives late still returns true, as a
    // cancellation lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    object.m_progress.Cancel();
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(object.WaitForProgress(Milliseconds(60000)));
}
