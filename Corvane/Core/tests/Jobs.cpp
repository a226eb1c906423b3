// The job base, its command dispatch and the three job kinds over trees of
// test objects.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YJobRestoreBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Object/YRootContainer.h"
#include "JobTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace JobTest;
using Backup::YJobPath;

// Drives backup, restore and listing jobs in-process: a test builds a factory of test kinds and a
// lock manager, makes jobs over them, then calls the job directly or sends it commands as JSON
// text. Selections turn kinds into objects in the job's tree, Begin locks objects or runs their
// hooks, and destroying the job gives the locks back. Errors are caught and compared by code and
// exact text, so rewording a message breaks tests here. The constants are path components of name,
// class id and subclass id, and they have to agree with the kinds built below.
const Part kAlpha{"Alpha", 1815, 40};
const Part kHidden{"Hidden", 1815, 42};
const Part kFileSystems{"File Systems", 1814, 7};
const Part kExchange{"Exchange", 1814, 6};
const Part kSystemState{"System State", 1814, 1};
const Part kDisasterRecovery{"Disaster Recovery", 1815, 32};
const Part kOther{"Other", 1815, 43};
const Part kOsFilters{"Os Filters", 1815, 33};

// Kinds with an empty name accept a path component of any name as long as the ids agree: "leaf"
// with 1815/41 fits below Alpha, and "home" with 1538/0 below File Systems. Several tests depend
// on which kinds are invisible or have children, so a change here shifts lock counts and expected
// trees.
std::vector<Kind> TreeKinds()
{
    // Built apart from the list because its flags are set after MakeKind returns. The lock test
    // counts on a selected object of this kind adding nothing to the number of locked objects.
    Kind osFilters = MakeKind("Os Filters", 1815, 33, ECHO);
    osFilters.flags = 8;
    return {
        MakeKind("Alpha", 1815, 40, ECHO, {MakeKind("", 1815, 41)}),
        MakeKind("Hidden", 1815, 42, INVISIBLE),
        MakeKind("File Systems", 1814, 7, VISIBLE, {MakeKind("", 1538, 0)}),
        // Selected whole, the exchange container gets an invisible child.
        MakeKind("Exchange", 1814, 6, VISIBLE, {MakeKind("Store", 1815, 46, INVISIBLE)}),
        MakeKind("System State", 1814, 1, VISIBLE,
                 {MakeKind("Disaster Recovery", 1815, 32), MakeKind("Boot Configuration", 1815, 6),
                  MakeKind("Other", 1815, 43)}),
        osFilters,
    };
}

// Gives the path as JSON text that the tests splice into larger parameter strings, either after
// "path": or as an element of a "selections" array.
std::string PathJson(const YJobPath& path)
{
    return Zyn::JSON::YValue::Create<YJobPath>(path)->Stringify(false);
}

// Setting up the root container is a separate step after construction, and selections and commands
// work on the tree it provides. The job keeps using the lock manager until it is destroyed, when
// it gives its locks back, so callers declare the manager before the job.
template <typename Job, typename... Args>
boost::shared_ptr<Job> MakeJob(const YClassFactory& factory, YObjectLockManager& locks,
                               Args... args)
{
    boost::shared_ptr<Job> job = boost::make_shared<Job>(factory, locks, "client", args...);
    job->SetupRootContainer();
    return job;
}

TEST(Jobs, IdsCountAcrossKinds)
{
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    // These four jobs are constructed directly, without a root container, since only ids and types
    // are read. The numbering runs in order of construction whatever the kind, so moving a
    // declaration changes the ids expected below.
    YJobBackup backup(factory, locks, "c", YJobBase::SNAP_MODE_INCREMENTAL);
    YJobRestore restore(factory, locks, "c");
    YJobListing listing(factory, locks, "c");
    YJobBackup second(factory, locks, "c", YJobBase::SNAP_MODE_COPY);
    EXPECT_EQ(std::string(backup.GetJobId()), "j0");
    EXPECT_EQ(std::string(restore.GetJobId()), "j1");
    EXPECT_EQ(std::string(listing.GetJobId()), "j2");
    EXPECT_EQ(std::string(second.GetJobId()), "j3");
    // The job was constructed with SNAP_MODE_INCREMENTAL and still reports full. A listing job,
    // which is given no mode, reports full as well, while a restore job raises error 86 when
    // asked.
    EXPECT_EQ(backup.GetSnapshotType(), YJobBase::SNAP_MODE_FULL);
    EXPECT_EQ(listing.GetSnapshotType(), YJobBase::SNAP_MODE_FULL);
    EXPECT_EQ(ZynTest::CatchYError([&] { restore.GetSnapshotType(); }).code, 86u);
    // The cast makes a value with no job type behind it, to reach the fallback text.
    EXPECT_EQ(std::string(YJobBase::JobTypeToString(static_cast<YJobBase::JOB_TYPE>(7))),
              "(unknown type)");
}

TEST(Jobs, SelectionRules)
{
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    auto backup = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    auto restore = MakeJob<YJobRestore>(factory, locks);
    struct Case
    {
        boost::shared_ptr<YJobBase> job;
        YJobPath path;
        unsigned int code;
        std::string text;
    };
    const YJobPath alpha = PathOf({kAlpha});
    const YJobPath exchange = PathOf({kExchange});
    const YJobPath missing = PathOf({{"Nope", 1815, 99}});
    // The order of the cases matters, because they share one backup job and one restore job and
    // each selection stays in the tree. Alpha succeeds in the first case and fails with 58 in the
    // second for that reason alone. Code 0 with an empty text stands for a selection that raises
    // nothing.
    const std::vector<Case> cases = {
        {backup, alpha, 0, ""},
        {backup, alpha, 58, "No new objects were selected by selecting: " + alpha.AsString()},
        {backup, PathOf({kAlpha, {"leaf", 1815, 41}}), 0, ""},
        {backup, PathOf({kFileSystems, {"home", 1538, 0}}), 0, ""},
        // Repeats below the file-systems container are accepted.
        {backup, PathOf({kFileSystems, {"home", 1538, 0}}), 0, ""},
        {backup, PathOf({kFileSystems}), 0, ""},
        {backup, PathOf({kHidden}), 58,
         "No new objects were selected by selecting: " + PathOf({kHidden}).AsString()},
        {backup, missing, 58,
         "Could not find suitable object info to instantiate: " +
             Zyn::JSON::YValue::Create<YJobPath::Component>(missing.GetRoot())->Stringify(true)},
        // Below 1814/6 a restore job refuses a selection that meets an
        // invisible object, even when it registered something new.
        {restore, exchange, 534, " Failed to build object restore tree"},
        {backup, exchange, 0, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { c.job->SetSelection(c.path); });
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.info, c.text);
    }
    // Objects registered by the refused restore selection stay registered.
    const Command get =
        RunCommand(*restore, "object_id_get", R"({"path":)" + PathJson(exchange) + "}");
    // ResultText returns the value as JSON, quotes included, while GetObjectPtr takes the bare id.
    // For "o5" in quotes the size is 4, so two characters are taken from position 1, leaving o5.
    const std::string id = ResultText(get, "object_id");
    EXPECT_TRUE(restore->GetObjectPtr(id.substr(1, id.size() - 2)));
}

TEST(Jobs, RestoreTreeListsSystemStateTwice)
{
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    // Both jobs get the same three paths, two of them sharing the System State parent. The restore
    // job answers with one System State node for each of those paths, whereas the backup job
    // merges them into one node with two children.
    const std::string selections =
        R"({"selections":[)" + PathJson(PathOf({kSystemState, kDisasterRecovery})) + "," +
        PathJson(PathOf({kSystemState, kOther})) + "," + PathJson(PathOf({kAlpha})) + "]}";
    auto restore = MakeJob<YJobRestore>(factory, locks);
    const Command restoreTree = RunCommand(*restore, "job_selections_set", selections);
    auto backup = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    const Command backupTree = RunCommand(*backup, "job_selections_set", selections);

    // Prints one line for each tree read, with a node as its component names joined by slashes and
    // its children in brackets. Alpha with its nameless child comes out as Alpha[Alpha/[]], the
    // empty name leaving nothing after the slash.
    const char* const script = R"PY(
import json, sys
for line in sys.stdin:
    def show(node):
        names = '/'.join(c['name'] for c in node['object_path']['components'])
        return names + '[' + ','.join(show(c) for c in node['children']) + ']'
    print(' '.join(show(n) for n in json.loads(line)))
)PY";
    // The script parses line by line, so each tree has to be on a line of its own. The restore
    // tree goes first, which fixes the meaning of lines[0] and lines[1].
    const std::string input = ResultText(restoreTree, "object_tree") + "\n" +
                              ResultText(backupTree, "object_tree") + "\n";
    const std::vector<std::string> lines = ZynTest::Lines(ZynTest::RunPython(script, input));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "System State[System State/Disaster Recovery[]] "
                        "System State[System State/Other[]] Alpha[Alpha/[]]");
    // Alpha, selected whole, has its child of the kind without a name.
    EXPECT_EQ(
        lines[1],
        "System State[System State/Disaster Recovery[],System State/Other[]] Alpha[Alpha/[]]");
}

TEST(Jobs, CommandDispatch)
{
    TestClock clock;
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    auto job = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);

    // The empty path names the root container.
    const Command root = RunCommand(*job, "object_id_get", R"({"path":{"components":[]}})");
    EXPECT_EQ(ResultText(root, "object_id"), "\"" + job->GetRootContainer()->GetObjectId() + "\"");
    // A missing second component.
    job->SetSelection(PathOf({kAlpha}));
    const YJobPath missing = PathOf({kAlpha, {"none", 1815, 41}});
    ZynTest::CaughtError error = ZynTest::ExpectYError(
        [&] { RunCommand(*job, "object_id_get", R"({"path":)" + PathJson(missing) + "}"); });
    EXPECT_EQ(error.code, 66u);
    EXPECT_EQ(error.info, "Object not found for jobPath " + missing.AsString());

    // An object found in the tree but never registered by a selection.
    job->GetRootContainer()->SetSelection(PathOf({kHidden}));
    const Command hidden =
        RunCommand(*job, "object_id_get", R"({"path":)" + PathJson(PathOf({kHidden})) + "}");
    const std::string hiddenId = ResultText(hidden, "object_id");
    for (const char* method : {"object_close", "stream_pieces_get"})
    {
        error = ZynTest::ExpectYError(
            [&] { RunCommand(*job, method, R"({"object_id":)" + hiddenId + "}"); });
        EXPECT_EQ(error.code, 182u);
        // The message starts with the part of the command before the underscore, "object" or
        // "stream", and quotes the bare id, so the JSON quotes are cut off first.
        EXPECT_EQ(error.info, FirstToken(method) + " command found unknown object_id '" +
                                  hiddenId.substr(1, hiddenId.size() - 2) + "'");
    }
    // A registered object answers.
    const Command alpha =
        RunCommand(*job, "object_id_get", R"({"path":)" + PathJson(PathOf({kAlpha})) + "}");
    const std::string alphaId = ResultText(alpha, "object_id");
    const Command echo = RunCommand(*job, "stream_create", R"({"object_id":)" + alphaId + "}");
    // Dropping only the opening quote keeps the closing one: an id of "o3" in quotes gives
    // "stream:o3" in quotes, the JSON text of the echoed value.
    EXPECT_EQ(ResultText(echo, "echo"), "\"stream:" + alphaId.substr(1));

    // The first name has a known prefix with an unknown command behind it; the other two have no
    // underscore at all. All three must end in the same error, with the whole name repeated in it.
    for (const char* method : {"job_nonsense", "objects", "list"})
    {
        error = ZynTest::ExpectYError([&] { RunCommand(*job, method); });
        EXPECT_EQ(error.code, 182u);
        EXPECT_EQ(error.info, std::string("Invalid command ") + method);
    }
    // Both commands are sent without parameters, so the required "selections" and "object_id" are
    // absent, which is error 59 and not an invalid command.
    EXPECT_EQ(ZynTest::CatchYError([&] { RunCommand(*job, "job_selections_set"); }).code, 59u);
    EXPECT_EQ(ZynTest::CatchYError([&] { RunCommand(*job, "object_open"); }).code, 59u);
}

TEST(Jobs, PartlyRefusedSelectionsKeepTheFirstPath)
{
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    auto job = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    const std::string alpha = PathJson(PathOf({kAlpha}));
    // The list is applied path by path with no rollback. The first Alpha is registered, the second
    // finds nothing new and raises 58, and the tree read afterwards still holds the first.
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] {
        RunCommand(*job, "job_selections_set", R"({"selections":[)" + alpha + "," + alpha + "]}");
    });
    EXPECT_EQ(error.code, 58u);
    const Command get = RunCommand(*job, "job_selections_get");
    const std::string tree = ResultText(get, "object_tree");
    EXPECT_NE(tree.find("\"Alpha\""), std::string::npos) << tree;
    // An empty list answers the tree and changes nothing.
    const Command none = RunCommand(*job, "job_selections_set", R"({"selections":[]})");
    EXPECT_EQ(ResultText(none, "object_tree"), tree);
}

TEST(Jobs, JobCommandsRefreshTheLastCommandTimeEnumerateDoesNot)
{
    TestClock clock;
    YTestClassFactory factory({MakeKind("Alpha", 1815, 40)});
    YObjectLockManager locks;
    auto listing = MakeJob<YJobListing>(factory, locks);
    listing->Begin();
    const unsigned long long created = listing->GetLastReceivedTime();
    TestClock::Advance(10);
    // Ten seconds have passed on the test clock, yet enumerating leaves the time at its old value.
    // The next command, job_selections_get, is the one that moves it to created + 10.
    RunCommand(*listing, "job_listing_enumerate", R"({"path":{"components":[]}})");
    EXPECT_EQ(listing->GetLastReceivedTime(), created);
    RunCommand(*listing, "job_selections_get");
    EXPECT_EQ(listing->GetLastReceivedTime(), created + 10);
    TestClock::Advance(5);
    // A command that fails as invalid still counts as received: the time moves on by the five
    // seconds just added, to created + 15.
    EXPECT_TRUE(ZynTest::CatchYError([&] { RunCommand(*listing, "job_nonsense"); }).raised);
    EXPECT_EQ(listing->GetLastReceivedTime(), created + 15);
    // Monotonic ticks are nanoseconds while the test clock counts seconds, hence the factor; 15
    // seconds would be 15000000000 ticks.
    EXPECT_EQ(listing->GetLastReceivedMonotonic().GetTicks(),
              TestClock::Monotonic().load() * 1000000000ull);
}

TEST(Jobs, ListingOverTheRootAloneListsNothing)
{
    // No kind below the root.
    YTestClassFactory factory({});
    YObjectLockManager locks;
    ZynTest::ScopedRecordingLogger logger({510});
    auto listing = MakeJob<YJobListing>(factory, locks);
    listing->Begin();
    EXPECT_TRUE(listing->IsListingBegun());
    const Command page =
        RunCommand(*listing, "job_listing_enumerate", R"({"path":{"components":[]}})");
    EXPECT_EQ(ResultText(page, "children"), "[]");
    const Command tree = RunCommand(*listing, "job_selections_get");
    EXPECT_EQ(ResultText(tree, "object_tree"), "[]");
    // A selection the root has no kind for.
    const ZynTest::CaughtError error =
        ZynTest::ExpectYError([&] { listing->SetSelection(PathOf({kFileSystems})); });
    EXPECT_EQ(error.code, 58u);
    EXPECT_EQ(error.info,
              "Could not find suitable object info to instantiate: " +
                  Zyn::JSON::YValue::Create<YJobPath::Component>(PathOf({kFileSystems}).GetRoot())
                      ->Stringify(true));
    // The log line serves as the witness of a Begin that did its work. The count must be 1 here
    // and still 1 after the second call.
    EXPECT_EQ(logger->LinesContaining("Processing job_begin for listing job").size(), 1u);
    // A second Begin returns at once.
    listing->Begin();
    EXPECT_EQ(logger->LinesContaining("Processing job_begin for listing job").size(), 1u);
}

TEST(Jobs, ListingEnumerateSkipAndLimit)
{
    YTestClassFactory factory({MakeKind("A", 1815, 50), MakeKind("B", 1815, 51, INVISIBLE),
                               MakeKind("C", 1815, 52), MakeKind("D", 1815, 53)});
    YObjectLockManager locks;
    auto listing = MakeJob<YJobListing>(factory, locks);
    listing->Begin();
    struct Case
    {
        const char* params;
        const char* names;
    };
    // Skip counts kinds by position, invisible ones included, while limit counts only the entries
    // returned. With skip 2, A and the invisible B are passed over, so limit 1 gives C. A limit of
    // 0 still returns one entry, A. In the last case the string "1" and the value true are both
    // read as 1, which passes over A, leaves out B and returns C.
    const Case cases[] = {
        {"", "A C D"},
        {R"(,"skip":1)", "C D"},
        {R"(,"limit":0)", "A"},
        {R"(,"limit":2)", "A C"},
        {R"(,"skip":2,"limit":1)", "C"},
        {R"(,"skip":4)", ""},
        {R"(,"skip":"1","limit":true)", "C"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.params);
        const Command page =
            RunCommand(*listing, "job_listing_enumerate",
                       std::string(R"({"path":{"components":[]})") + c.params + "}");
        const boost::shared_ptr<Zyn::JSON::YValue>& children =
            page.reply->FindOpt("result")->AsObject().FindOpt("children");
        std::string names;
        for (const auto& child : children->AsArray())
            names += (names.empty() ? "" : " ") + child->AsObject().Get<Zyn::YString>("name", 15);
        EXPECT_EQ(names, c.names);
    }
    // The factory has a kind for B, but being invisible it has no object in the listing's tree, so
    // enumerating below it fails with 66 just as a wrong path would.
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] {
        RunCommand(*listing, "job_listing_enumerate",
                   R"({"path":)" + PathJson(PathOf({{"B", 1815, 51}})) + "}");
    });
    EXPECT_EQ(error.code, 66u);
    EXPECT_EQ(error.info,
              "While enumerating " + PathOf({{"B", 1815, 51}}).AsString() + " could not find B()");
    EXPECT_EQ(ZynTest::CatchYError([&] { RunCommand(*listing, "job_listing_enumerate"); }).code,
              59u);
}

TEST(Jobs, SecondBackupOverALockedObjectIsRefused)
{
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    auto first = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    first->SetSelection(PathOf({kAlpha}));
    first->SetSelection(PathOf({kOsFilters}));
    RunCommand(*first, "job_begin");
    // Alpha and its child; the OS-filter object is not locked.
    EXPECT_EQ(locks.LockedObjectCount(), 2u);

    // The file systems path is selected before Alpha so that this job already holds locks when it
    // meets the conflict. That makes the comparison with the earlier dump prove that a refused
    // Begin gives back what it took.
    auto second = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    second->SetSelection(PathOf({kFileSystems, {"home", 1538, 0}}));
    second->SetSelection(PathOf({kAlpha}));
    const std::string before = locks.LogDumpString();
    const ZynTest::CaughtError error =
        ZynTest::ExpectYError([&] { RunCommand(*second, "job_begin"); });
    EXPECT_EQ(error.code, 311u);
    EXPECT_EQ(error.info, "Job: " + second->GetJobId() + " attempted to lock object " +
                              PathOf({kAlpha}).AsString() + " that is already locked by  job id " +
                              first->GetJobId());
    // The file-systems objects it had locked before Alpha were given back.
    EXPECT_EQ(std::string(locks.LogDumpString()), before);
    // A second Begin of the first job names itself.
    const ZynTest::CaughtError again =
        ZynTest::ExpectYError([&] { RunCommand(*first, "job_begin"); });
    EXPECT_EQ(again.code, 311u);
    EXPECT_NE(again.info.find("attempted to lock object"), std::string::npos);
    EXPECT_EQ(again.info.find("Job: " + first->GetJobId()), 0u);
    EXPECT_EQ(std::string(locks.LogDumpString()), before);
    // The refused job holds no locks, so destroying it must leave the first job's locks alone.
    // Only the end of the first job brings the count to zero.
    second.reset();
    EXPECT_EQ(std::string(locks.LogDumpString()), before);
    first.reset();
    EXPECT_EQ(locks.LockedObjectCount(), 0u);
}

TEST(Jobs, TreeGrownAfterBeginIsReleasedCleanly)
{
    ZynTest::ScopedRecordingLogger logger({510});
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    {
        auto job = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
        job->SetSelection(PathOf({kAlpha}));
        job->Begin();
        // Objects selected after Begin join the tree without being locked, so the count stays at
        // 2. When the job ends at the close of this block it must release only what it locked, and
        // the log is checked for complaints about the rest.
        job->SetSelection(PathOf({kFileSystems, {"home", 1538, 0}}));
        job->SetSelection(PathOf({kAlpha, {"leaf", 1815, 41}}));
        EXPECT_EQ(locks.LockedObjectCount(), 2u);
    }
    EXPECT_EQ(locks.LockedObjectCount(), 0u);
    EXPECT_TRUE(logger->LinesContaining("end error").empty());
    EXPECT_TRUE(logger->LinesContaining("Could not give back").empty());
}

TEST(Jobs, HookFailureKeepsLocksUntilTheJobEnds)
{
    YTestClassFactory factory({MakeKind("Alpha", 1815, 40), MakeKind("Bad", 1815, 44, FAILING)});
    YObjectLockManager locks;
    auto job = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    job->SetSelection(PathOf({kAlpha}));
    job->SetSelection(PathOf({{"Bad", 1815, 44}}));
    EXPECT_EQ(ZynTest::CatchYError([&] { job->Begin(); }).info, "test hook failure");
    // Both objects were locked before the hook failed, and the locks stay with the job. This
    // differs from a lock conflict, where Begin gives back its locks itself.
    EXPECT_EQ(locks.LockedObjectCount(), 2u);
    job.reset();
    EXPECT_EQ(locks.LockedObjectCount(), 0u);
}

// Begins job on a thread, cancels it once the waiting object's hook runs,
// and returns what Begin raised.
ZynTest::CaughtError CancelDuringBegin(YJobBase& job)
{
    // The tree must already hold an object named Waiter, or the wait below has nothing to poll. A
    // listing job has its objects once the root is set up; a restore job needs the selection made
    // first.
    boost::shared_ptr<YTestObject> waiter;
    for (const auto& object : job.GetRootContainer()->Iterate(true))
        if (object->GetName() == "Waiter")
            waiter = boost::dynamic_pointer_cast<YTestObject>(object);
    ZynTest::CaughtError error;
    std::thread begin([&] { error = ZynTest::CatchYError([&] { job.Begin(); }); });
    // Waiting until the hook has been entered puts the cancellation in the middle of Begin.
    // Cancelling earlier would test another path, where Begin fails before any hook runs.
    while (waiter->hooksEntered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cancel takes no lock that Begin holds.
    job.Cancel();
    // The thread writes error, so it may be read only after the join.
    begin.join();
    EXPECT_TRUE(job.IsCancelled());
    return error;
}

TEST(Jobs, ListingAndRestoreCancelledDuringBegin)
{
    // The After kind gives Begin another object to reach once the waiting hook returns.
    YTestClassFactory factory({MakeKind("Waiter", 1815, 45, WAITING), MakeKind("After", 1815, 47)});
    YObjectLockManager locks;
    ZynTest::ScopedRecordingLogger logger({510});

    auto listing = MakeJob<YJobListing>(factory, locks);
    ZynTest::CaughtError error = CancelDuringBegin(*listing);
    EXPECT_EQ(error.code, 514u);
    EXPECT_EQ(error.info, "Aborting job_begin on listing job due to job cancellation.");
    EXPECT_EQ(error.file, "Corvane/Core/YJobListingBase");
    EXPECT_EQ(error.function, "Begin");
    EXPECT_FALSE(listing->IsListingBegun());

    auto restore = MakeJob<YJobRestore>(factory, locks);
    restore->SetSelection(PathOf({{"Waiter", 1815, 45}}));
    restore->SetSelection(PathOf({{"After", 1815, 47}}));
    error = CancelDuringBegin(*restore);
    EXPECT_EQ(error.code, 514u);
    EXPECT_EQ(error.info, "Aborting job_begin on restore job (at object restore begin loop) due "
                          "to job cancellation.");
    EXPECT_EQ(error.file, "Corvane/Core/YJobRestoreBase");
    // Cancellation does not release locks: both selected objects stay locked until the restore job
    // is destroyed.
    EXPECT_EQ(locks.LockedObjectCount(), 2u);
    restore.reset();
    EXPECT_EQ(locks.LockedObjectCount(), 0u);
    EXPECT_EQ(logger->LinesContaining("YJobRestoreBase: ").size(), 1u);
}

TEST(Jobs, CancelledListingFailsBeforeTheFirstHook)
{
    YTestClassFactory factory({MakeKind("Alpha", 1815, 40)});
    YObjectLockManager locks;
    auto listing = MakeJob<YJobListing>(factory, locks);
    listing->Cancel();
    listing->Cancel();
    EXPECT_EQ(ZynTest::CatchYError([&] { listing->Begin(); }).code, 514u);
    auto alpha =
        boost::dynamic_pointer_cast<YTestObject>(listing->GetRootContainer()->Iterate(false)[0]);
    // No listing hook ran, since Begin saw the cancellation first. Both Cancel calls reached the
    // object, so a repeated Cancel is passed on again and not swallowed.
    EXPECT_EQ(alpha->listingBegins.load(), 0);
    EXPECT_EQ(alpha->cancels.load(), 2);
}

TEST(Jobs, DumpsAndTreeText)
{
    TestClock clock;
    YTestClassFactory factory(TreeKinds());
    YObjectLockManager locks;
    auto job = MakeJob<YJobBackup>(factory, locks, YJobBase::SNAP_MODE_FULL);
    // Read before the clock advances, so it equals the job's creation time. The dump shows the
    // last command as an age, 3 seconds, whereas the streamed form further down shows the absolute
    // time.
    const std::string now = std::to_string(TestClock::Wall().load());
    TestClock::Advance(3);
    const std::string empty = job->LogDumpString();
    EXPECT_EQ(empty, "Job id: " + job->GetJobId() + "\nJob type: 0\nJob session time: " + now +
                         "\nJob last received time: 3 seconds ago\nSelected objects:\n");
    job->SetSelection(PathOf({kAlpha, {"leaf", 1815, 41}}));
    const std::string tree = ObjectTreeAsString(*job->GetRootContainer(), 0);
    const std::string alphaId = job->GetRootContainer()->Iterate(false)[0]->GetObjectId();
    // The root line begins with five characters, a quote, a space, a backslash, an underscore and
    // a space, followed by the job id. A child's line has four more spaces after the quote.
    EXPECT_EQ(tree.substr(0, 5 + job->GetJobId().size()), "' \\_ " + job->GetJobId());
    EXPECT_NE(tree.find("\n'     \\_ "), std::string::npos) << tree;
    Zyn::YStream text;
    text << *job;
    EXPECT_EQ(std::string(Zyn::YString(text)), "{id: " + job->GetJobId() +
                                                   ", type: 0, sessionTime: " + now +
                                                   ", lastReceivedTime: " + now + "}");
    const std::string dump = job->LogDumpString();
    // Only the leaf was named in the selection, yet the dump has an entry for Alpha, the parent
    // created on the way to it.
    EXPECT_NE(dump.find("LogDump for: " + alphaId + "\n\tObject name: '"), std::string::npos)
        << dump;
}
} // namespace
