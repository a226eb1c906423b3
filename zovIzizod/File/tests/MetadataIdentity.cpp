// The metadata of an untouched file is the same text after its file system
// is mounted again elsewhere and in another order (device numbers change
// then): btrfs images, loop-mounted in a mount namespace of a child copy of
// this program. A walk directory asked for the identity by many threads at
// once gives each the mount table's answer.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YFileDescriptor.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace
{
using Backup::YJobPath;
using Backup::File::YFile;
using Backup::File::YMetadataBase;
using Zyn::File::YPath;

const char* const kChildVariable = "ZOV_METADATA_IDENTITY_CHILD";

void RunTool(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    ASSERT_EQ(result.exitStatus, 0) << argv[0] << " " << argv.back() << ": " << result.output;
}

struct Described
{
    std::string json;
    std::string identity;
    unsigned long long device = 0;
};

// The metadata of path, its job path made from name (the same whatever the
// mount point).
Described Describe(const std::string& path, const std::string& name)
{
    YFile file;
    file.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
    const boost::shared_ptr<YMetadataBase> metadata =
        YMetadataBase::ConstructFromFile(file, [&](const YPath&, bool directory) {
            return YJobPath::FromFilePath(YJobPath(), YPath("/" + name), directory);
        });
    file.Finish();
    Described described;
    described.json = metadata->GetJSON().AsString(false);
    described.identity = metadata->AsUnixFileMetadata().GetHardLinkIdentity();
    described.device = file.GetStatus().device;
    return described;
}

// The same for name as a backup meets it: listed by a walk of directory,
// opened from its entry and described with the walk directory answering for
// the file system's identity. The identity of the description made from the
// walk's own status (an unchanged file's way) is checked against it.
Described DescribeListed(const std::string& directory, const std::string& name,
                         const std::string& jobName)
{
    const auto jobPath = [&](const YPath&, bool isDirectory) {
        return YJobPath::FromFilePath(YJobPath(), YPath("/" + jobName), isDirectory);
    };
    const std::shared_ptr<Backup::File::YWalkDirectory> walk =
        Backup::File::YWalkDirectory::OpenTop(YPath(directory));
    Backup::File::YWalkEntry entry;
    while (walk->Next(entry))
    {
        if (entry.name != name)
            continue;
        YFile file;
        file.OpenAt(entry);
        const boost::shared_ptr<YMetadataBase> metadata =
            YMetadataBase::ConstructFromFile(file, jobPath);
        file.Finish();
        const boost::shared_ptr<YMetadataBase> parts = YMetadataBase::ConstructFromParts(
            entry.path, entry.status, Zyn::YString(), Backup::File::ExtendedAttributeMap(), jobPath,
            entry.directory.get());
        Described described;
        described.json = metadata->GetJSON().AsString(false);
        described.identity = metadata->AsUnixFileMetadata().GetHardLinkIdentity();
        EXPECT_EQ(parts->AsUnixFileMetadata().GetHardLinkIdentity(), described.identity);
        described.device = file.GetStatus().device;
        return described;
    }
    ADD_FAILURE() << name << " not listed in " << directory;
    return Described();
}

TEST(MetadataIdentityChild, SameTextAfterRemountingElsewhere)
{
    const char* dirText = std::getenv(kChildVariable);
    if (dirText == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    const std::string dir = dirText;
    for (const char* image : {"/a.img", "/b.img"})
    {
        RunTool({"truncate", "-s", "300M", dir + image});
        RunTool({"mkfs.btrfs", "-q", "-f", dir + image});
    }
    for (const char* point : {"/m1", "/m2", "/m3"})
        ASSERT_EQ(::mkdir((dir + point).c_str(), 0700), 0);
    RunTool({"mount", "-o", "loop", dir + "/a.img", dir + "/m1"});
    RunTool({"mount", "-o", "loop", dir + "/b.img", dir + "/m2"});
    RunTool({"btrfs", "-q", "subvolume", "create", dir + "/m2/sub"});
    for (const std::string& base : {dir + "/m2", dir + "/m2/sub"})
    {
        ZynTest::WriteFile(base + "/f", "data");
        ASSERT_EQ(::link((base + "/f").c_str(), (base + "/g").c_str()), 0);
        ZynTest::WriteFile(base + "/h", "single");
        ASSERT_EQ(::mkdir((base + "/d").c_str(), 0700), 0);
    }
    const std::vector<std::string> names = {"f", "g", "h", "d", "sub/f", "sub/g", "sub/h"};
    std::vector<Described> before;
    for (const std::string& name : names)
        before.push_back(Describe(dir + "/m2/" + name, name));

    // Two names of one file carry one identity; a file with one link and a
    // directory carry none; a subvolume's files are told apart from the
    // top's (btrfs numbers inodes per subvolume).
    EXPECT_FALSE(before[0].identity.empty());
    EXPECT_EQ(before[0].identity, before[1].identity);
    EXPECT_TRUE(before[2].identity.empty());
    EXPECT_TRUE(before[3].identity.empty());
    EXPECT_EQ(before[4].identity, before[5].identity);
    EXPECT_NE(before[0].identity, before[4].identity);
    EXPECT_EQ(before[2].json.find("\"inode\""), std::string::npos) << before[2].json;
    // Met through walks of the top and of the subvolume, one after the
    // other, each name carries the same text: every walk directory answers
    // for its own file system.
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE(names[i]);
        const std::size_t slash = names[i].rfind('/');
        const std::string parent =
            dir + "/m2" + (slash == std::string::npos ? "" : "/" + names[i].substr(0, slash));
        const Described listed = DescribeListed(
            parent, slash == std::string::npos ? names[i] : names[i].substr(slash + 1), names[i]);
        EXPECT_EQ(listed.json, before[i].json);
        EXPECT_EQ(listed.identity, before[i].identity);
    }
    for (const Described& d : before)
        EXPECT_EQ(d.json.find("\"device\""), std::string::npos) << d.json;

    // A subvolume below a rule's anchor is on the anchor's volume (its own
    // device number notwithstanding); another mount is not.
    const Backup::File::YFileDescriptor rule(Backup::File::YSelectionPathDescriptor(
        YPath(dir + "/m2"), Zyn::Match::Descriptor(Zyn::Match::MATCH_ANY, "", true),
        Backup::File::YSelectionDescriptor::RECURSION_TREE,
        Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
    EXPECT_NE(before[4].device, before[0].device);
    EXPECT_FALSE(rule.IsOnOtherVolume(YPath(dir + "/m2/sub/f")));
    EXPECT_FALSE(rule.IsOnOtherVolume(YPath(dir + "/m2/d")));
    EXPECT_TRUE(rule.IsOnOtherVolume(YPath(dir + "/m1")));

    // Mounted again elsewhere, after the other image went and came back
    // first: the device numbers move, the metadata does not. A tmpfs holds
    // the number the image gave up meanwhile, so that it cannot get it back
    // (other tests' mounts take and free such numbers at any time).
    ASSERT_EQ(::umount2((dir + "/m1").c_str(), 0), 0) << errno;
    ASSERT_EQ(::umount2((dir + "/m2").c_str(), 0), 0) << errno;
    RunTool({"mount", "-t", "tmpfs", "none", dir + "/m2"});
    RunTool({"mount", "-o", "loop", dir + "/b.img", dir + "/m3"});
    RunTool({"mount", "-o", "loop", dir + "/a.img", dir + "/m1"});
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE(names[i]);
        const Described after = Describe(dir + "/m3/" + names[i], names[i]);
        EXPECT_EQ(after.json, before[i].json);
        EXPECT_EQ(after.identity, before[i].identity);
        if (i == 0)
        {
            EXPECT_NE(after.device, before[i].device) << "the remount kept the device number";
        }
    }
}

TEST(MetadataIdentity, SameTextAfterRemountingElsewhere)
{
    ZynTest::TempDir dir;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kChildVariable) + "=" + dir.Path(), "unshare", "-m", "--propagation",
         "private", self, "--gtest_filter=MetadataIdentityChild.SameTextAfterRemountingElsewhere"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(MetadataIdentity, AWalkDirectoryAnswersThreadsAskingAtOnceAsTheMountTableDoes)
{
    // Streams describe the files of one directory on threads of their own:
    // the directory's identity, taken once for all of them, is the one the
    // mount table gives for the file.
    ZynTest::TempDir dir;
    const std::string file = dir.Path() + "/a";
    std::ofstream(file) << "linked";
    ASSERT_EQ(0, ::link(file.c_str(), (dir.Path() + "/b").c_str()));
    const std::shared_ptr<Backup::File::YWalkDirectory> walk =
        Backup::File::YWalkDirectory::OpenTop(YPath(dir.Path()));
    Backup::File::YWalkEntry entry;
    while (walk->Next(entry) && entry.name != "a")
    {
    }
    ASSERT_EQ(entry.name, "a");
    const Zyn::YString expected = Backup::File::GetFileSystemIdentity(entry.status, entry.path);
    ASSERT_FALSE(expected.empty());
    std::atomic<bool> go{false};
    std::vector<Zyn::YString> answers(8);
    std::vector<std::thread> threads;
    for (Zyn::YString& answer : answers)
        threads.emplace_back([&go, &walk, &entry, out = &answer] {
            while (!go.load())
                std::this_thread::yield();
            *out = walk->GetFileSystemIdentity(entry.status, entry.path);
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const Zyn::YString& answer : answers)
        EXPECT_EQ(answer, expected);
}

} // namespace
