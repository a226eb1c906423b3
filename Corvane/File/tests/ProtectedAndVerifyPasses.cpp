// The protected-path pass (each selected item checked once, in selection
// order) and the verify pass (one marker per stream).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/File/YProtectedPathManager.h"
#include "Corvane/File/YVerifyThirdPassManager.h"
#include "zovIzizod/Core/YFatalError.h"

#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

using Corvane::File::YFileAction;
using Corvane::File::YProtectedPathManager;
using Corvane::File::YVerifyThirdPassManager;

namespace
{
Zyn::File::YPath Path(const std::string& text)
{
    return Zyn::File::YPath(Zyn::YString(text));
}

YProtectedPathManager::ProtectedPath Item(const std::string& path, bool directory)
{
    return YProtectedPathManager::ProtectedPath{Path(path), directory};
}
} // namespace

// Mixes passing and failing items so that a call has to skip silently over the good ones to reach
// the next error. The streams share one list: an error given to one stream is not repeated to
// another.
TEST(ProtectedPathPass, EachSelectedItemIsCheckedOnceInSelectionOrder)
{
    ZynTest::TempDir dir;
    const std::string file = dir / "file", directory = dir / "dir";
    // These two were selected as one type and now exist as the other. Only the directory that
    // became a file is an error; the file that became a directory passes.
    const std::string fileNowDir = dir / "was_file", dirNowFile = dir / "was_dir";
    const std::string link = dir / "link_to_dir", gone = dir / "gone";
    ZynTest::WriteFile(file, "x");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(fileNowDir.c_str(), 0700), 0);
    ZynTest::WriteFile(dirNowFile, "x");
    ASSERT_EQ(::symlink(directory.c_str(), link.c_str()), 0);

    // One selected item and the answer expected for it. The type and text matter only when code is
    // not 0, because passing items are never handed out.
    struct Case
    {
        std::string path;
        bool selectedAsDirectory;
        // 0 when the item passes.
        unsigned int code;
        // Follows the type the item was selected as, not what is on disk: FILE_ERROR for a file,
        // ENUM_ERROR for a directory.
        YFileAction::ActionType type;
        const char* text;
    };
    // The order matters, since errors must come out in list order. The last entry passes, so the
    // call after the final error still has one item to consume before it can report the end.
    const std::vector<Case> cases = {
        {file, false, 0, YFileAction::EMPTY, ""},
        {gone + "1", false, 526, YFileAction::FILE_ERROR, "The selected item no longer exists: "},
        {directory, true, 0, YFileAction::EMPTY, ""},
        {fileNowDir, false, 0, YFileAction::EMPTY, ""},
        {gone + "2", true, 526, YFileAction::ENUM_ERROR, "The selected item no longer exists: "},
        {dirNowFile, true, 527, YFileAction::ENUM_ERROR,
         "The selected item changed from directory to file: "},
        // A link is never followed: a directory selected there has become a link.
        {link, true, 527, YFileAction::ENUM_ERROR,
         "The selected item changed from directory to file: "},
        {link, false, 0, YFileAction::EMPTY, ""},
    };
    std::list<YProtectedPathManager::ProtectedPath> items;
    for (const Case& c : cases)
        items.push_back(Item(c.path, c.selectedAsDirectory));
    // The pass reads every item through the transform; actions and texts
    // name the selected path.
    std::vector<std::string> transformed;
    // The lambda records the paths it is asked for and returns them unchanged. It holds
    // transformed by reference, so that vector has to outlive the pass.
    YProtectedPathManager pass(
        items,
        [&](Zyn::File::YPath path) {
            transformed.push_back(path.AsUnixPath());
            return path;
        },
        "obj", boost::function<bool()>());
    EXPECT_EQ(pass.GetLogPrefix(), "obj");

    // Keeps the failing cases in list order, so errors[i] is the answer the call number i must
    // give, whichever stream makes it.
    std::vector<Case> errors;
    for (const Case& c : cases)
        if (c.code != 0)
            errors.push_back(c);
    const char* streams[] = {"a", "b", "c"};
    // There are four errors for three streams, so the calls come from a, b, c and a again. The
    // first call passes over file and stops at the first missing item; the second passes over
    // directory and fileNowDir before it reports the second missing one.
    for (size_t i = 0; i < errors.size(); ++i)
    {
        const YFileAction action = pass.NextFile(streams[i % 3]);
        SCOPED_TRACE(errors[i].path);
        EXPECT_EQ(action.GetType(), errors[i].type);
        EXPECT_EQ(action.m_path.AsUnixPath(), errors[i].path);
        EXPECT_EQ(action.m_isDirectory, errors[i].selectedAsDirectory);
        EXPECT_EQ(action.GetSourceTag(), "protectedpath");
        EXPECT_EQ(action.m_error.GetCcode(), errors[i].code);
        EXPECT_EQ(action.m_error.GetMessageMask(), 510u);
        // The message is the fixed text followed directly by the selected path, which is why the
        // texts in the table end in a space.
        EXPECT_EQ(action.m_error.GetInfo(), errors[i].text + errors[i].path);
        EXPECT_EQ(std::string(action.m_error.GetFunction()), "GetErrorToSend");
        EXPECT_EQ(std::string(action.m_error.GetFile()), "Corvane/File/YProtectedPathManager");
    }
    // The items after the last error pass silently; then the pass is over.
    for (const char* stream : streams)
    {
        // The first of these calls consumes the last link item, which passes; the other two find
        // the list already empty.
        const YFileAction action = pass.NextFile(stream);
        EXPECT_EQ(action.GetType(), YFileAction::NO_MORE_FILES);
        EXPECT_EQ(action.GetSourceTag(), "protectedpath");
    }
    std::vector<std::string> selected;
    for (const Case& c : cases)
        selected.push_back(c.path);
    // Equality with the full list, passing items included, shows that the transform ran once per
    // item and in selection order.
    EXPECT_EQ(transformed, selected);
}

// Separates the path that is examined from the path that is reported, which the identity transform
// of the previous test cannot tell apart.
TEST(ProtectedPathPass, TheTransformedPathIsCheckedAndTheSelectedOneReported)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "snap").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "snap/d").c_str(), 0700), 0);
    // The selected path does not exist; its snapshot does, and the other way round.
    std::list<YProtectedPathManager::ProtectedPath> items{Item("/sel/d", true),
                                                          Item(dir / "d", true)};
    // "/sel/d" maps to a directory that was created, so it passes. The second item maps to a name
    // that was never created, so it fails.
    YProtectedPathManager pass(
        items,
        [&](Zyn::File::YPath path) {
            return path.AsUnixPath() == "/sel/d" ? Path(dir / "snap/d") : Path(dir / "nothing");
        },
        "", boost::function<bool()>());
    const YFileAction action = pass.NextFile("s");
    EXPECT_EQ(action.GetType(), YFileAction::ENUM_ERROR);
    // The action and its text name dir / "d", the selected path, and not the "nothing" path that
    // was looked up.
    EXPECT_EQ(action.m_path.AsUnixPath(), dir / "d");
    EXPECT_EQ(action.m_error.GetInfo(), "The selected item no longer exists: " + dir / "d");
    EXPECT_EQ(pass.NextFile("s").GetType(), YFileAction::NO_MORE_FILES);
}

// Cancellation is asked about only while items remain, and a cancelled call leaves the list as it
// was.
TEST(ProtectedPathPass, CancellationStopsBeforeAnItemAndNotOnceTheListIsEmpty)
{
    std::atomic<int> asked{0};
    bool cancelled = false;
    // This callback would cancel at once, but the list is empty: the call must answer
    // NO_MORE_FILES and leave the counter at 0.
    YProtectedPathManager empty({}, YProtectedPathManager::PathTransform(), "", [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(empty.NextFile("s").GetType(), YFileAction::NO_MORE_FILES);
    EXPECT_EQ(asked.load(), 0);

    // The callback reads cancelled by reference, so the test switches cancellation on and off
    // between calls on the same pass.
    YProtectedPathManager pass({Item("/nonexistent/one", false), Item("/nonexistent/two", false)},
                               YProtectedPathManager::PathTransform(), "p",
                               [&] { return cancelled; });
    cancelled = true;
    // Two cancelled calls in a row must both throw; the first does not end the pass or use up the
    // cancellation.
    for (int i = 0; i < 2; ++i)
    {
        try
        {
            pass.NextFile("s");
            ADD_FAILURE() << "no error";
        }
        catch (const Backup::YFatalError& e)
        {
            EXPECT_EQ(e.GetCcode(), 514u);
            EXPECT_EQ(e.GetMessageMask(), 510u);
            EXPECT_EQ(e.GetInfo(), "Aborting protected path enumeration due to job cancellation.");
            EXPECT_EQ(std::string(e.GetFunction()), "NextFile");
        }
    }
    cancelled = false;
    // Nothing was consumed.
    EXPECT_EQ(pass.NextFile("s").m_path.AsUnixPath(), "/nonexistent/one");
    EXPECT_EQ(pass.NextFile("s").m_path.AsUnixPath(), "/nonexistent/two");
    // With both items consumed, cancellation no longer has an effect and the answer is
    // NO_MORE_FILES instead of an exception.
    cancelled = true;
    EXPECT_EQ(pass.NextFile("s").GetType(), YFileAction::NO_MORE_FILES);
}

// None of the 400 paths is meant to exist, so each item yields one error: even numbers as
// directories, odd ones as files. The four threads together must collect exactly those.
TEST(ProtectedPathPass, StreamsCallingAtOnceGetEachErrorExactlyOnce)
{
    std::list<YProtectedPathManager::ProtectedPath> items;
    for (int i = 0; i < 400; ++i)
        items.push_back(Item("/nonexistent/item" + std::to_string(i), i % 2 == 0));
    YProtectedPathManager pass(items, YProtectedPathManager::PathTransform(), "",
                               boost::function<bool()>());
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s)
        streams.emplace_back([&, s] {
            // A thread stops at its own NO_MORE_FILES, so the pass has to give that answer to all
            // four streams or the join below never returns.
            for (;;)
            {
                const YFileAction action = pass.NextFile("s" + std::to_string(s));
                if (action.GetType() == YFileAction::NO_MORE_FILES)
                    return;
                // The lock covers only the vector. NextFile is called outside it, so that calls of
                // different streams can really overlap.
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(action.m_path.AsUnixPath());
            }
        });
    for (std::thread& stream : streams)
        stream.join();
    std::set<std::string> unique(seen.begin(), seen.end());
    // The two counts work together: 400 entries rule out a lost error, and 400 different paths
    // rule out one handed out twice in place of another.
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_EQ(unique.size(), 400u);
}

// The marker is tracked per stream, not for the pass as a whole: "c" first asks after "a" and "b"
// have finished and still gets it.
TEST(VerifyPass, EachStreamGetsTheMarkerOnceThenNoMoreFiles)
{
    const std::string marker = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}"
                               "\\DoneWithRealThirdPass_NowRunning2ndPassToVerify";
    // Guards the literal against a slip in its escapes: a doubled backslash counts as one
    // character, so each of the two halves has 48.
    EXPECT_EQ(marker.size(), 96u);
    YVerifyThirdPassManager pass;
    EXPECT_EQ(pass.GetLogPrefix(), "");
    struct Step
    {
        const char* stream;
        YFileAction::ActionType type;
    };
    for (const Step& step :
         {Step{"b", YFileAction::EXCLUDE}, Step{"a", YFileAction::EXCLUDE},
          Step{"b", YFileAction::NO_MORE_FILES}, Step{"a", YFileAction::NO_MORE_FILES},
          Step{"c", YFileAction::EXCLUDE}, Step{"c", YFileAction::NO_MORE_FILES}})
    {
        const YFileAction action = pass.NextFile(step.stream);
        EXPECT_EQ(action.GetType(), step.type) << step.stream;
        EXPECT_EQ(action.GetSourceTag(), "verify3rdpass");
        if (step.type == YFileAction::EXCLUDE)
        {
            // The expected text goes through YPath as well, so any conversion the path class makes
            // applies to both sides.
            EXPECT_EQ(action.m_path.AsUnixPath(),
                      Zyn::File::YPath(Zyn::YString(marker)).AsUnixPath());
            EXPECT_FALSE(action.m_isDirectory);
        }
    }
    // Closing a stream does not give it the marker again.
    pass.BackupStreamClosed("a");
    // Neither the close nor the cancel may reset what is known about "a": its next call still
    // answers NO_MORE_FILES.
    pass.Cancel(true);
    EXPECT_EQ(pass.NextFile("a").GetType(), YFileAction::NO_MORE_FILES);
}
