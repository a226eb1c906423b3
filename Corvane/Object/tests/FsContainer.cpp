// The file-systems object: snapshot modes, selections, options, listing
// pages against Python's os.scandir, the protected-path pass and the pre-
// and post-execute scripts.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Corvane/File/YFileAction.h"
#include "Corvane/File/YProtectedPathManager.h"
#include "Corvane/Object/tests/LeafObjectSupport.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/ExactDescriptor.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace JobTest;
using namespace LeafTest;
using Backup::File::YSelectionDescriptor;
using Backup::File::YSelectionPathDescriptor;
using Corvane::File::YFileAction;

constexpr unsigned int kLogObjectDetail = 0x200001f;

YSelectionPathDescriptor Rule(const std::string& path, const Zyn::Match::Descriptor& match,
                              YSelectionDescriptor::RecursionType recursion, bool explicitSelection)
{
    YSelectionPathDescriptor rule(Zyn::File::YPath(Zyn::YString(path)), match, recursion,
                                  YSelectionDescriptor::SELECTION_INCLUDE, true);
    rule.SetExplicitSelection(explicitSelection);
    return rule;
}

// The suffix tells how the path was selected, not what is on disk: an existing directory picked as
// an entry is listed as file. The lines keep the order of the selections.
std::string ProtectedLines(const boost::shared_ptr<YFsContainer>& object)
{
    std::string text;
    for (const auto& path : object->GetProtectedPaths())
        text += path.path.AsUnixPath() + (path.selectedAsDirectory ? " dir\n" : " file\n");
    return text;
}

// The job path of a directory on disk, below the file-systems object.
Backup::YJobPath DirectoryPath(const std::string& directory)
{
    // Takes an absolute path and cuts it at the slashes, starting at 1 to step over the leading
    // one: /tmp/x gives tmp and x. A trailing slash adds no name, as start then equals the length
    // and the loop ends. A doubled slash would add an empty name.
    std::vector<std::string> names;
    std::string::size_type start = 1;
    while (start < directory.size())
    {
        std::string::size_type end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        names.push_back(directory.substr(start, end - start));
        start = end + 1;
    }
    return FsPath(names, Backup::YJobPath::CLASS_DIRECTORY);
}

// Sets [configuration] key of the system profile, or removes the value.
void SetProfileValue(const std::string& section, const std::string& key, const std::string& value)
{
    // The value belongs to the profile, not to an object or a test, so a test that sets one has to
    // clear it again. Left in place, a script or an include rule would act in the tests that run
    // after it.
    Zyn::Profile::Put<Zyn::YString>(section, key, value);
}

TEST(FsContainer, OnlyFullAndCopyBackupsMayHoldTheFileSystems)
{
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    const struct
    {
        YJobBase::SNAP_MODE mode;
        unsigned int code;
    } cases[] = {{YJobBase::SNAP_MODE_FULL, 0},
                 {YJobBase::SNAP_MODE_INCREMENTAL, 86},
                 {YJobBase::SNAP_MODE_DIFFERENTIAL, 86},
                 {YJobBase::SNAP_MODE_COPY, 0}};
    for (const auto& c : cases)
    {
        YModeBackupJob job(factory, locks, c.mode);
        // The object is made inside the guarded call, so the refusal comes from its creation.
        // Nothing may be left under the root then, or the job would hold an object it refused.
        const ZynTest::CaughtError error = ZynTest::CatchYError([&] { FileSystemsOf(job); });
        EXPECT_EQ(error.code, c.code) << c.mode;
        if (c.code != 0)
        {
            EXPECT_EQ(error.info,
                      "Filesystems may only be backed up in full or copy snapshot mode");
            EXPECT_EQ(job.GetRootContainer()->GetChildrenCount(), 0u);
        }
    }
    YJobListing listing(factory, locks, "c1");
    YJobRestore restore(factory, locks, "c1");
    EXPECT_TRUE(FileSystemsOf(listing));
    EXPECT_TRUE(FileSystemsOf(restore));
    EXPECT_TRUE(FileSystemsOf(listing)->IsVisibleToUser());
}

TEST(FsContainer, SelectionsBecomeRulesAndProtectedPaths)
{
    ZynTest::TempDir dir;
    const std::string real = dir.Path() + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    const Zyn::Match::AnyDescriptor any;
    const auto exact = [](const char* name) { return Zyn::Match::ExactDescriptor(name, true); };
    // Class 1539 calls real an entry although it is a directory on disk. The row using it checks
    // that the rules follow the disk, while the protected path keeps the kind that was selected.
    Backup::YJobPath realAsEntry = DirectoryPath(dir.Path());
    realAsEntry.AppendComponent(Backup::YJobPath::Component("real", "", 1539, 0));
    // A picked directory gives two rules: a tree rule for what lies below it and a rule on its
    // parent that matches just its name, for the directory itself. A picked file needs only the
    // second kind. The empty path means the whole file system: one tree rule at /, not explicit,
    // and no protected path.
    const struct
    {
        Backup::YJobPath path;
        std::string rules;
        std::string protectedPaths;
    } cases[] = {
        {Backup::YJobPath(),
         DescriptorLines({Rule("/", any, YSelectionDescriptor::RECURSION_TREE, false)}), ""},
        // A directory that does not exist still gives both rules.
        {FsPath({"Users", "a"}, Backup::YJobPath::CLASS_DIRECTORY),
         DescriptorLines(
             {Rule("/Users/a", any, YSelectionDescriptor::RECURSION_TREE, true),
              Rule("/Users", exact("a"), YSelectionDescriptor::RECURSION_DIRECTORY, true)}),
         "/Users/a dir\n"},
        {FsPath({"Users", "a", "b.txt"}, Backup::YJobPath::CLASS_ENTRY),
         DescriptorLines(
             {Rule("/Users/a", exact("b.txt"), YSelectionDescriptor::RECURSION_DIRECTORY, true)}),
         "/Users/a/b.txt file\n"},
        // An existing directory named as an entry is still followed.
        {realAsEntry,
         DescriptorLines(
             {Rule(real, any, YSelectionDescriptor::RECURSION_TREE, true),
              Rule(dir.Path(), exact("real"), YSelectionDescriptor::RECURSION_DIRECTORY, true)}),
         real + " file\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.path.AsString()));
        // Each row gets a fresh job, because selections add up in an object and an earlier row's
        // rules would show in the next.
        YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
        const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
        object->SetSelection(c.path);
        EXPECT_EQ(DescriptorLines(object->GetHandledDescriptors()), c.rules);
        EXPECT_EQ(DescriptorLines(object->GetAllSchedulesSelections().GetSelections(
                      Zyn::File::YPath(Zyn::YString()))),
                  c.rules);
        EXPECT_EQ(ProtectedLines(object), c.protectedPaths);
    }

    // A job selection through the root reaches the object; the first pass
    // reports a selected item that is gone.
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    job.SetupRootContainer();
    // A job-level path starts with the component of the file-systems object; what follows it is
    // the path inside the object. The loop therefore appends the parts of missing behind that
    // first component.
    Backup::YJobPath selected;
    selected.AppendComponent(
        Backup::YJobPath::Component("File Systems", "", kFileSystemsClass, kFileSystemsSubClass));
    Backup::YJobPath missing = DirectoryPath(dir.Path());
    missing.AppendComponent(Backup::YJobPath::Component("gone", "", 1538, 0));
    for (unsigned long i = 0; i < missing.GetComponentCount(); ++i)
        selected.AppendComponent(missing.GetComponent(i));
    job.SetSelection(selected);
    const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
    EXPECT_EQ(ProtectedLines(object), dir.Path() + "/gone dir\n");
    const boost::shared_ptr<Corvane::File::IFileManager> pass = object->MakeProtectedPathPass();
    // The missing item comes back once, as an action that carries its path, and then the pass is
    // at its end. It is not thrown, so the caller can note it and go on asking for files.
    YFileAction action = pass->NextFile("bs0");
    EXPECT_EQ(action.GetType(), YFileAction::ENUM_ERROR);
    EXPECT_EQ(action.m_path.AsUnixPath(), dir.Path() + "/gone");
    EXPECT_EQ(pass->NextFile("bs0").GetType(), YFileAction::NO_MORE_FILES);
}
} // namespace

namespace
{
// Matches the lower-case form of Python's bytes.hex. The loop variable is unsigned: with a signed
// char, byte 0xff would shift to a negative index into digits.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes)
    {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Path and pattern go in without escaping, so callers must not pass quotes or backslashes. As the
// expected lines show, recursion 0 reads back as entries and 1 as tree, selection 2 as Include and
// 3 as Exclude.
std::string DescriptorJson(const std::string& path, const std::string& matchType,
                           const std::string& pattern, bool caseSensitive, unsigned int recursion,
                           unsigned int selection)
{
    return "{\"path\":\"" + path + "\",\"match\":{\"type\":\"" + matchType + "\",\"pattern\":\"" +
           pattern + "\",\"caseSensitive\":" + (caseSensitive ? "true" : "false") +
           "},\"recursion_type\":" + std::to_string(recursion) +
           ",\"selection_type\":" + std::to_string(selection) + "}";
}

std::string AllLines(const Backup::File::YSelectionManager& manager)
{
    return DescriptorLines(manager.GetSelections(Zyn::File::YPath(Zyn::YString())));
}

TEST(FsContainer, OptionsAddExclusionsAllSchedulesIncludesAndTestIncludes)
{
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
    const std::string tmpRule = DescriptorJson("/data/", "glob", "*.TMP", true, 0, 3);
    const std::string anyAll = DescriptorJson("", "any", "", true, 1, 2);
    const std::string globAll = DescriptorJson("", "glob", "*.c", true, 1, 2);
    const std::string someInclude = DescriptorJson("/x/y/", "glob", "*.c", false, 1, 2);
    const std::string anExclude = DescriptorJson("/z", "any", "", true, 1, 3);

    // Exclusions enter both sets of rules, all_schedules_includes just the second. The last digit
    // of a line is the case flag: an exclusion sent as true comes back as 0 and an include sent as
    // false comes back as 1, so the option decides it, not the sender. A trailing slash is
    // dropped, as in /data, and an empty path becomes / when it matches anything; with a glob it
    // is refused.
    const struct
    {
        std::string params;
        unsigned int code;
        std::string text; // the error's text
        std::string own;  // the object's own rules afterwards
        std::string all;  // the all-schedules rules afterwards
    } cases[] = {
        {"{\"exclusions\":[" + tmpRule + "]}", 0, "",
         "Exclude /data entries Match:Glob (*.TMP) 0\n",
         "Exclude /data entries Match:Glob (*.TMP) 0\n"},
        {"{\"exclusions\":[" + someInclude + "]}", 58,
         "exclusions option may only contain exclude descriptors", "", ""},
        {"{\"all_schedules_includes\":[" + anyAll + "," + someInclude + "]}", 0, "", "",
         "Include / tree Match:Any () 1\nInclude /x/y tree Match:Glob (*.c) 1\n"},
        {"{\"all_schedules_includes\":[" + globAll + "]}", 58,
         "Empty path may only be specified in all_schedules_includes with an AnyDescriptor.  "
         "Got descriptor: Include  tree Match:Glob (*.c) 1",
         "", ""},
        {"{\"all_schedules_includes\":[" + anExclude + "]}", 58,
         "all_schedules_includes option may only contain include descriptors.  Got "
         "non-include descriptor: Exclude /z tree Match:Any () 1",
         "", ""},
        {"{\"exclusions\":{}}", 58, "", "", ""},
    };
    // Rules pile up in the one object, so each row lists what it adds and these texts hold the
    // running total. A refused row adds nothing, which makes the comparison check that it left
    // both sets alone.
    std::string own;
    std::string all;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.params);
        Command command = MakeCommand("object_options_set", c.params);
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { object->SetOptions(command.request, command.reply); });
        EXPECT_EQ(error.code, c.code) << error.summary;
        if (!c.text.empty())
        {
            EXPECT_EQ(error.info, c.text);
        }
        own += c.own;
        all += c.all;
        EXPECT_EQ(AllLines(object->GetAllSchedulesSelections()), all);
        EXPECT_EQ(DescriptorLines(object->GetHandledDescriptors()), own);
    }

    // [debug] test_includes: includes only, made case-sensitive.
    SetProfileValue("debug", "test_includes",
                    "[" + DescriptorJson("/t", "glob", "*.h", false, 1, 2) + "]");
    // This request carries no options of its own; the rule comes from the profile, which
    // SetOptions reads on each call. That is why the same command fails below once the profile
    // holds an exclude rule.
    Command command = MakeCommand("object_options_set");
    object->SetOptions(command.request, command.reply);
    own += "Include /t tree Match:Glob (*.h) 1\n";
    EXPECT_EQ(DescriptorLines(object->GetHandledDescriptors()), own);
    SetProfileValue("debug", "test_includes", "[" + anExclude + "]");
    EXPECT_EQ(
        ZynTest::CatchYError([&] { object->SetOptions(command.request, command.reply); }).info,
        "inclusions option may only contain include descriptors");
    SetProfileValue("debug", "test_includes", "");
}

TEST(FsContainer, ListingPagesEqualPythonScandirFilteredByTheSelections)
{
    ZynTest::TempDir dir;
    const std::string top = dir.Path() + "/top";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    // The name with bytes ff and fe is not valid UTF-8 and has to pass through unchanged. Both
    // b.tmp and c.TMP are there to meet an exclusion that ignores case.
    for (const std::string name :
         {"a.txt", "b.tmp", "c.TMP", ".hidden", "\xff\xfe raw", "d1", "d2", "d3", "d4", "d5"})
        ZynTest::WriteFile(top + "/" + name, "x");
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (top + "/link").c_str()), 0);
    ZynTest::WriteFile(top + "/sub/inner", "x");

    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobListing job(factory, locks, "c1");
    job.SetupRootContainer();
    Backup::YJobPath whole;
    whole.AppendComponent(
        Backup::YJobPath::Component("File Systems", "", kFileSystemsClass, kFileSystemsSubClass));
    job.SetSelection(whole);
    const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
    Command options =
        MakeCommand("object_options_set",
                    "{\"exclusions\":[" + DescriptorJson(top, "glob", "*.tmp", true, 0, 3) + "]}");
    object->SetOptions(options.request, options.reply);
    object->ListingBegin();

    // Python gives the entries in the order of the directory, and the pages must come in that same
    // order, since the lines are compared without sorting. Names are printed in hex because raw
    // bytes might not survive as text output. Twelve entries less the two excluded ones leave ten.
    const std::vector<std::string> expected = ZynTest::Lines(ZynTest::RunPython(
        "import os,sys\n"
        "for e in os.scandir(os.fsencode(sys.argv[1])):\n"
        "    if not e.name.lower().endswith(b'.tmp'):\n"
        "        print(e.name.hex(), 'd' if e.is_dir(follow_symlinks=False) else 'f')\n",
        "", {top}));
    ASSERT_EQ(expected.size(), 10u);

    // Root and object take different paths: the root's Enumerate wants the File Systems component
    // in front, the object's own wants the rest. Further down, YJobPath(file, 1, TO_END) drops
    // that first component for the direct calls.
    Backup::YJobPath path = whole;
    const Backup::YJobPath below = DirectoryPath(top);
    for (unsigned long i = 0; i < below.GetComponentCount(); ++i)
        path.AppendComponent(below.GetComponent(i));
    const auto page = [&](unsigned long skip, unsigned long limit) {
        std::vector<std::string> lines;
        for (const Backup::YJobPath::Component& component :
             job.GetRootContainer()->Enumerate(path, skip, limit))
        {
            EXPECT_EQ(component.m_subclassId, 0u);
            EXPECT_TRUE(component.m_displayName.empty());
            lines.push_back(
                Hex(component.m_name) +
                (component.m_classId == Backup::YJobPath::CLASS_DIRECTORY ? " d" : " f"));
        }
        return lines;
    };
    // The cast turns -1 into the largest unsigned long, so the page has no practical limit. Skip
    // counts entries that passed the exclusions: page(2, 3) gives indexes 2 to 4, page(8, 5) the
    // two that remain, and a skip of 10 nothing. A limit of 0 still gives one entry.
    EXPECT_EQ(page(0, static_cast<unsigned long>(-1)), expected);
    EXPECT_EQ(page(2, 3), std::vector<std::string>(expected.begin() + 2, expected.begin() + 5));
    EXPECT_EQ(page(8, 5), std::vector<std::string>(expected.begin() + 8, expected.end()));
    EXPECT_TRUE(page(10, 5).empty());
    EXPECT_EQ(page(0, 0), std::vector<std::string>(expected.begin(), expected.begin() + 1));

    // Not a followable directory: nothing.
    Backup::YJobPath file = path;
    file.AppendComponent(Backup::YJobPath::Component("a.txt", "", 1539, 0));
    // A file, and below it a link to a directory, give an empty page and not an error, so a client
    // that opens one sees nothing under it.
    EXPECT_TRUE(
        object->Enumerate(Backup::YJobPath(file, 1, Backup::YJobPath::TO_END), 0, 9).empty());
    Backup::YJobPath link = path;
    link.AppendComponent(Backup::YJobPath::Component("link", "", 1538, 0));
    EXPECT_TRUE(
        object->Enumerate(Backup::YJobPath(link, 1, Backup::YJobPath::TO_END), 0, 9).empty());

    YJobBackup backup(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const ZynTest::CaughtError error =
        ZynTest::CatchYError([&] { FileSystemsOf(backup)->Enumerate(below, 0, 9); });
    EXPECT_EQ(error.code, 86u);
    EXPECT_EQ(error.info, "YFsContainer::Enumerate called in non-Listing job");
}

// Carries the directory from the parent test to the child run. When it is unset, as in an ordinary
// run of the whole program, the child test skips itself and makes no mounts in the namespace it
// was started in.
const char* const kMountDirVariable = "CORVANE_FS_CONTAINER_MOUNT_DIR";

std::string SelfProgram()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// Runs in a private mount namespace: what a listing page says of a mount
// point below the listed directory follows what is mounted there when the
// page is made.
TEST(FsContainerChild, ListingFollowsMountsBelowTheDirectory)
{
    const char* dirText = std::getenv(kMountDirVariable);
    if (dirText == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    const std::string top = dirText;
    ZynTest::WriteFile(top + "/file", "x");
    for (const char* name : {"sub", "mounted", "later"})
        ASSERT_EQ(::mkdir((top + "/" + name).c_str(), 0755), 0);
    // This file lies in a directory that is mounted over further down and is hidden while the
    // mount is there, so its name tells whether a listing shows the directory or the mount on it.
    ZynTest::WriteFile(top + "/later/under", "x");
    ASSERT_EQ(::mount("proc", (top + "/mounted").c_str(), "proc", 0, nullptr), 0) << errno;

    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobListing job(factory, locks, "c1");
    job.SetupRootContainer();
    Backup::YJobPath whole;
    whole.AppendComponent(
        Backup::YJobPath::Component("File Systems", "", kFileSystemsClass, kFileSystemsSubClass));
    job.SetSelection(whole);
    FileSystemsOf(job)->ListingBegin();
    // name -> 'd' (a directory to list further) or 'f', a page at a time.
    const auto list = [&](const std::string& directory, unsigned long skip, unsigned long limit) {
        Backup::YJobPath path = whole;
        const Backup::YJobPath below = DirectoryPath(directory);
        for (unsigned long i = 0; i < below.GetComponentCount(); ++i)
            path.AppendComponent(below.GetComponent(i));
        std::map<std::string, char> seen;
        for (const Backup::YJobPath::Component& component :
             job.GetRootContainer()->Enumerate(path, skip, limit))
            seen[std::string(component.m_name)] =
                component.m_classId == Backup::YJobPath::CLASS_DIRECTORY ? 'd' : 'f';
        return seen;
    };
    const auto merged = [](std::map<std::string, char> a, const std::map<std::string, char>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    using Listing = std::map<std::string, char>;

    // The proc mount is listed, as an entry: it is not entered.
    EXPECT_EQ(list(top, 0, 100),
              (Listing{{"file", 'f'}, {"sub", 'd'}, {"mounted", 'f'}, {"later", 'd'}}));
    EXPECT_TRUE(list(top + "/mounted", 0, 100).empty());
    EXPECT_EQ(list(top + "/later", 0, 100), (Listing{{"under", 'f'}}));

    // A proc mounted between two pages shows up in the second.
    const Listing first = list(top, 0, 2);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(::mount("proc", (top + "/later").c_str(), "proc", 0, nullptr), 0) << errno;
    const Listing both = merged(first, list(top, 2, 2));
    EXPECT_EQ(both, (Listing{{"file", 'f'}, {"sub", 'd'}, {"mounted", 'f'}, {"later", 'f'}}));
    EXPECT_TRUE(list(top + "/later", 0, 100).empty());

    // A tmpfs in its place (often under the mount id proc had) is a
    // directory again, listed with what it holds.
    ASSERT_EQ(::umount2((top + "/later").c_str(), MNT_DETACH), 0) << errno;
    // The lazy unmount before this succeeds even if a descriptor into the proc mount is still
    // open. A tmpfs is entered where proc was not, so the kind of file system decides, not the
    // mere fact of being a mount point.
    ASSERT_EQ(::mount("tmpfs", (top + "/later").c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    ZynTest::WriteFile(top + "/later/on-tmpfs", "x");
    EXPECT_EQ(list(top, 0, 100),
              (Listing{{"file", 'f'}, {"sub", 'd'}, {"mounted", 'f'}, {"later", 'd'}}));
    // The file named under stays hidden beneath the tmpfs, so finding on-tmpfs alone proves that
    // the mount was listed and not the directory it covers.
    EXPECT_EQ(list(top + "/later", 0, 100), (Listing{{"on-tmpfs", 'f'}}));

    for (const char* name : {"later", "mounted"})
        EXPECT_EQ(::umount2((top + "/" + name).c_str(), MNT_DETACH), 0) << errno;
}

TEST(FsContainer, ListingFollowsMountsBelowTheDirectory)
{
    ZynTest::TempDir dir;
    // unshare -m gives the child a mount namespace of its own, and private propagation keeps its
    // mounts from reaching this one. The program starts itself again with a filter for the single
    // child test; the environment variable hands it the directory.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kMountDirVariable) + "=" + dir.Path(), "unshare", "-m", "--propagation",
         "private", SelfProgram(),
         "--gtest_filter=FsContainerChild.ListingFollowsMountsBelowTheDirectory"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // A skipped test also exits with 0, so the status alone would pass if the variable had not
    // arrived. The count of passed tests shows that the child did its work.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(FsContainer, ScriptsRunFromAnArgumentVectorAndTheirOutputIsLogged)
{
    ZynTest::TempDir dir;
    const std::string script = dir.Path() + "/script.py";
    // Writes its arguments and its parent's process id to the file named first, then prints two
    // lines and exits with 3. The nonzero code shows that a script's result is logged and does not
    // fail the begin.
    ZynTest::WriteFile(script, "import json, os, sys\n"
                               "with open(sys.argv[1], 'w') as f:\n"
                               "    json.dump({'args': sys.argv[2:], 'ppid': os.getppid()}, f)\n"
                               "print('first line')\n"
                               "print('second line')\n"
                               "sys.exit(3)\n");
    const std::string python = ZynTest::PythonProgram();
    ASSERT_EQ(python[0], '/');
    const std::string out = dir.Path() + "/out.json";
    // A shell would run $(id) and expand the star. The expected arguments hold both as they stand,
    // and two words as one argument without its quotes, so the line is split without a shell but
    // quotes are honoured.
    const std::string commandLine = python + " " + script + " " + out + " $(id) * \"two words\"";

    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
    {
        ZynTest::ScopedRecordingLogger log({510, kLogObjectDetail, 0x200001e});
        SetProfileValue("configuration", "preExecuteScript", commandLine);
        object->BackupBegin();
        // The script's parent is this very process, so no shell or helper stands between them.
        EXPECT_EQ(ZynTest::RunPython("import json,sys\n"
                                     "d=json.load(open(sys.argv[1]))\n"
                                     "print(json.dumps(d['args']), d['ppid'])",
                                     "", {out}),
                  "[\"$(id)\", \"*\", \"two words\"] " + std::to_string(::getpid()) + "\n");
        // Keeps the known phrases in the order they were logged and drops other lines. The
        // completion line comes before the output block, so the output is logged after the script
        // has ended, and the filters are reported last.
        std::vector<std::string> lines;
        for (const Zyn::YString& line : log->Lines())
            for (const char* text :
                 {"About to run pre-execute script: ", "pre-execute script completed",
                  "begin preExecuteScript output", "first line", "second line",
                  "end preExecuteScript output", "Done building file system filters"})
                if (line.find(text) != std::string::npos)
                    lines.push_back(text);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "About to run pre-execute script: ", "pre-execute script completed",
                             "begin preExecuteScript output", "first line", "second line",
                             "end preExecuteScript output", "Done building file system filters"}));
        EXPECT_EQ(log->LinesContaining("pre-execute script completed with return code 3").size(),
                  1u);
        EXPECT_EQ(log->LinesContaining("About to run pre-execute script: " + commandLine).size(),
                  1u);

        SetProfileValue("configuration", "postExecuteScript", commandLine);
        object->RunPostExecuteScript();
        EXPECT_EQ(log->LinesContaining("post-execute script completed with return code 3").size(),
                  1u);
        EXPECT_EQ(log->LinesContaining("end postExecuteScript output").size(), 1u);
    }

    // A program not named by an absolute path is not started.
    const std::string other = dir.Path() + "/other.json";
    // The interpreter is named without a directory, and that form alone is refused. other.json
    // must not exist after both calls, because the script would have created it had it been
    // started by either.
    SetProfileValue("configuration", "preExecuteScript", "python3 " + script + " " + other);
    const ZynTest::CaughtError relative = ZynTest::CatchYError([&] { object->BackupBegin(); });
    EXPECT_EQ(relative.code, 58u);
    EXPECT_EQ(relative.info, "The pre-execute script must be named by an absolute path: python3");
    SetProfileValue("configuration", "postExecuteScript", "python3 " + script + " " + other);
    EXPECT_EQ(ZynTest::CatchYError([&] { object->RunPostExecuteScript(); }).code, 58u);
    EXPECT_NE(::access(other.c_str(), F_OK), 0);

    // Output past 16 MiB ends the script and fails the begin.
    const std::string flood = dir.Path() + "/flood.py";
    // Each line has 1023 letters and a newline, 1024 bytes, and 17000 of them make 17408000, above
    // the limit of 16777216. The script would end normally by itself, so the error comes from the
    // limit.
    ZynTest::WriteFile(flood, "import sys\nsys.stdout.write(('x' * 1023 + chr(10)) * 17000)\n");
    SetProfileValue("configuration", "preExecuteScript", python + " " + flood);
    EXPECT_EQ(ZynTest::CatchYError([&] { object->BackupBegin(); }).code, 75u);

    SetProfileValue("configuration", "preExecuteScript", "");
    SetProfileValue("configuration", "postExecuteScript", "");
    // Without a script nothing is started and the begin goes on.
    object->BackupBegin();
}
} // namespace

namespace
{
// The task layer for a test's lifetime (the object's periodic timer runs
// on it).
struct TaskLayer
{
    TaskLayer() { Zyn::Thread::InitializeTaskLayer(); }
    ~TaskLayer() { Zyn::Thread::DeinitializeTaskLayer(); }
};

TEST(FsContainer, ProtectedPathsPassOpensTheBackupAndAFailedPostScriptStillCloses)
{
    // Declared first, so it is destroyed after the job and its object, whose timer needs the
    // layer.
    TaskLayer layer;
    ZynTest::TempDir dir;
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YFsContainer> object = FileSystemsOf(job);
    Backup::YJobPath gone = DirectoryPath(dir.Path());
    gone.AppendComponent(Backup::YJobPath::Component("gone.txt", "", 1539, 0));
    // Two selections on one object add up and keep the order in which they are made.
    object->SetSelection(gone);
    object->SetSelection(DirectoryPath(dir.Path()));
    EXPECT_EQ(ProtectedLines(object), dir.Path() + "/gone.txt file\n" + dir.Path() + " dir\n");

    Command open = MakeCommand("object_open", "{\"qov_commits\":[]}");
    object->BackupOpen(open.request, open.reply);
    // The open started the first pass: the protected paths.
    EXPECT_EQ(object->GetFileState(), 1);
    EXPECT_TRUE(object->GetDatabase());
    // The open has already taken the protected-path pass, so the next manager asked for is of a
    // different kind and the state goes from 1 to 3.
    const boost::shared_ptr<Corvane::File::IFileManager> first = object->GetNextFileManager();
    EXPECT_EQ(object->GetFileState(), 3);
    EXPECT_FALSE(boost::dynamic_pointer_cast<Corvane::File::YProtectedPathManager>(first));
    // The removed-files pass finds the unselected against the all-schedules
    // selections.
    EXPECT_EQ(AllLines(object->GetSelectionsForRemoveUnselectedManager()),
              AllLines(object->GetAllSchedulesSelections()));

    // A bare name is refused before a process is started, which makes the post-execute step fail
    // in a predictable way.
    SetProfileValue("configuration", "postExecuteScript", "true");
    Command close = MakeCommand("object_close", "{\"backup_succeeded\":false}");
    const ZynTest::CaughtError error =
        ZynTest::CatchYError([&] { object->BackupClose(close.request, close.reply); });
    SetProfileValue("configuration", "postExecuteScript", "");
    EXPECT_EQ(error.code, 58u);
    EXPECT_EQ(error.info, "The post-execute script must be named by an absolute path: true");
    // The base's close ran first: closed, the database released.
    EXPECT_FALSE(object->GetDatabase());
    EXPECT_FALSE(object->IsOpen());
}
} // namespace
