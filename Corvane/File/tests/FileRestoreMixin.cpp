// File restore mixin, as root: entries made from their metadata (files,
// directories, links with owner, mode, times and attributes), each beneath
// its restore root; hostile trees (planted links at a parent and at the
// entry, links on the way to a root, a directory swapped for a link by a
// racing thread) leave a sentinel outside untouched; hard-linked names come
// back as links; the key and wait of metadata that lists several names.
#include "Corvane/File/Unix/YFileRestoreMixin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/Unix/YPieceWriter.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Crypto/YSha1Hasher.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/RestorePaths.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace
{
using PieceTest::HashOf;
using PieceTest::ReadFile;
using PieceTest::WriteFile;
using namespace Corvane;
using Corvane::Pieces::IPieceWriter;

// An object as far as restore goes: one rename (source -> target) and job
// paths mapped to their file-system portion.
class YTestRestore : public File::YFileRestoreMixin
{
public:
    // The lambda captures this before the members below exist, so the base may call it only once
    // construction is over. It locks because TakeWarnings reads the same list.
    YTestRestore()
        : File::YFileRestoreMixin([this](YWarning::Code code, std::vector<Zyn::YString> params) {
            std::lock_guard<std::mutex> lock(m_warningsMutex);
            m_warnings.emplace_back(code, std::move(params));
        })
    {
    }

    // Set this before restoring; the two paths are read without a lock while groups are opened.
    void SetRename(const std::string& source, const std::string& target)
    {
        m_source = PieceTest::JobPathOf(Zyn::File::YPath(source), true);
        m_target = PieceTest::JobPathOf(Zyn::File::YPath(target), true);
    }
    Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) override
    {
        // RenamePath changes the metadata itself and tells whether the source matched. An empty
        // source means no rename was set, and the empty path returned then says that nothing was
        // renamed.
        if (!m_source.IsEmpty() && metadata.RenamePath(m_source, m_target))
            return m_target;
        return Backup::YJobPath();
    }
    Zyn::File::YPath GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const override
    {
        return jobPath.GetFilesystemPortion();
    }
    bool IsRecoverableRestoreFileError(const Backup::YJobPath&,
                                       const Zyn::Exception::YError&) override
    {
        return true;
    }
    Backup::YJobPath ConvertLegacyRestorePath(const Zyn::File::YPath&, bool) const override
    {
        return Backup::YJobPath();
    }
    std::vector<YWarning> GetAndClearRestoreWarnings() override { return {}; }
    // The mixin reads the stop code through this call; a test stops a running restore by storing a
    // value in m_stopCode.
    unsigned int GetRestoreStopCode() const override { return m_stopCode.load(); }

    // Hands the collected warnings over and leaves the list empty, so each call returns just what
    // came since the last one.
    std::vector<std::pair<YWarning::Code, std::vector<Zyn::YString>>> TakeWarnings()
    {
        std::lock_guard<std::mutex> lock(m_warningsMutex);
        auto taken = std::move(m_warnings);
        // A moved-from vector may hold anything valid, so it is emptied explicitly.
        m_warnings.clear();
        return taken;
    }

    // Atomic because a test sets it while another thread is waiting inside the restore; 0 means go
    // on.
    std::atomic<unsigned int> m_stopCode{0};

private:
    Backup::YJobPath m_source;
    Backup::YJobPath m_target;
    std::mutex m_warningsMutex;
    std::vector<std::pair<YWarning::Code, std::vector<Zyn::YString>>> m_warnings;
};

// Runs a program found on PATH and fails the test unless it exits with 0. The ASSERT leaves this
// helper alone, so the calling test carries on after a failure.
void RunProgram(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    pid_t pid = ::fork();
    if (pid == 0)
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. If it returns, the program
        // could not be started and the child leaves with status 127, without running the test
        // program's exit handlers.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
}

// Feeds bytes to a writer as one begin, data pieces of at most pieceSize
// bytes and the end piece.
void Feed(IPieceWriter& writer, const std::string& bytes, std::size_t pieceSize = 4)
{
    // The begin piece announces the full size before any data;
    // AFailedGroupLeavesTheFileItWasToReplace shows what happens when the end piece disagrees.
    Pieces::YStreamBeginPiece begin(1, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", bytes.size());
    writer.StreamBeginPiece(begin);
    // Thirteen bytes in pieces of 4 go out as 4, 4, 4 and 1. Empty content sends no data piece at
    // all.
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
    {
        const std::string part = bytes.substr(at, pieceSize);
        Zyn::Memory::YHeap<unsigned char> heap(part.size());
        std::memcpy(heap.Cast<unsigned char>(), part.data(), part.size());
        // Each data piece carries the hash of its own bytes and takes over the buffer, so a new
        // buffer is needed for every round.
        Pieces::YDataPiece data(2, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(part),
                                std::move(heap));
        writer.DataPiece(data);
    }
    // The end piece carries the hash and the length of the whole content, not of the last part.
    Pieces::YStreamEndPiece end(3, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(bytes),
                                bytes.size(), true);
    writer.StreamEndPiece(end);
}

// Describes the entry as it is now, so it must exist already, and its links, owner and times must
// be set before this call to be part of the result.
boost::shared_ptr<Backup::File::YMetadataBase> MetadataOf(const std::string& path)
{
    return PieceTest::Describe(path).metadata;
}

// Restores the entry described at source through restore; feeds its content
// when it is a regular file.
void Restore(YTestRestore& restore, const std::string& source)
{
    auto metadata = MetadataOf(source);
    // An error raised while opening passes through to the caller, which the tests with hostile
    // trees rely on.
    auto writer = restore.RestoreFileOpen(*metadata);
    struct stat status;
    ASSERT_EQ(::lstat(source.c_str(), &status), 0);
    // Directories, links and empty files have no data stream and are ended without one. The kind
    // comes from lstat, so a link counts as a link and not as what it points to.
    if (S_ISREG(status.st_mode) && status.st_size != 0)
        Feed(*writer, ReadFile(source));
    else
        writer->EndWithoutStream();
}

// Cannot use ASSERT because it returns a value: a failure is recorded and the caller gets an
// all-zero status.
struct stat LStat(const std::string& path)
{
    struct stat status;
    std::memset(&status, 0, sizeof status);
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Nanoseconds since the epoch as one number. Before 1970 the seconds are negative and the
// nanoseconds still count upwards: -1234567891 s and 876543211 ns give -1234567890123456789.
long long MTime(const struct stat& status)
{
    return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

void SetTime(const std::string& path, long long ns)
{
    struct timespec times[2];
    long long seconds = ns / 1000000000;
    long long rest = ns % 1000000000;
    // Division rounds towards zero, so a time before 1970 leaves a negative rest, which utimensat
    // refuses. For -1234567890123456789 the rest -123456789 becomes 876543211 and the seconds go
    // from -1234567890 to -1234567891.
    if (rest < 0)
    {
        rest += 1000000000;
        --seconds;
    }
    times[0].tv_sec = seconds;
    times[0].tv_nsec = rest;
    times[1] = times[0];
    // Without AT_SYMLINK_NOFOLLOW the time of a link would go to its target, and the dangling link
    // used below has none.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string GetAttribute(const std::string& path, const std::string& name)
{
    char buffer[8192];
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(FileRestoreMixin, EntriesComeBackWithOwnerModeTimesAndAttributesUnderTheirRoot)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string target = temp.Path() + "/restored";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    const std::string directory = source + "/dir";
    ASSERT_EQ(::mkdir(directory.c_str(), 0750), 0);
    // A newline and a backslash are legal in a file name and have to survive the way through the
    // metadata's text form.
    const std::string file = directory + "/file\nwith\\odd";
    WriteFile(file, "0123456789abc");
    // The owner is set before the mode, because Linux clears the set-user-ID and set-group-ID bits
    // of an executable file when its owner changes.
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
    // The value starts with a zero byte, so its length is passed explicitly; code treating it as a
    // C string would restore nothing.
    ASSERT_EQ(::setxattr(file.c_str(), "user.binary", "\0\1\2", 3, 0), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
    // ext4 keeps all attributes of a file in one 4 KiB block.
    const std::string big(3072, 'b');
    ASSERT_EQ(::setxattr(file.c_str(), "user.big", big.data(), big.size(), 0), 0);
    // Attributes in the trusted namespace are open to privileged processes only, one reason this
    // test needs root.
    ASSERT_EQ(::setxattr(file.c_str(), "trusted.root", "t", 1, 0), 0);
    // A POSIX ACL on the file and a default ACL on the directory.
    RunProgram({"setfacl", "-m", "u:2345:rw-,g:3456:r--", file});
    RunProgram({"setfacl", "-d", "-m", "u:2345:rwx", directory});
    SetTime(file, -1234567890123456789LL);
    const std::string link = directory + "/link";
    ASSERT_EQ(::symlink("../nowhere\ndangling", link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 4321, 8765), 0);
    // These seconds, 4102444800, do not fit a signed 32-bit number (at most 2147483647), so a
    // narrowed time would show.
    SetTime(link, 4102444800123456789LL);
    const std::string empty = directory + "/empty";
    WriteFile(empty, "");
    // Set last: creating the entries above changed the directory's own modification time.
    SetTime(directory, 987654321987654321LL);

    YTestRestore restore;
    restore.SetRename(source, target);
    // The directory comes first and its children are then created inside it, which changes its
    // time again. The time check below therefore holds only if the restore puts it right after the
    // children.
    for (const std::string& path : {directory, file, link, empty})
        Restore(restore, path);
    restore.FinishRestore();

    const std::string restoredDir = target + "/dir";
    struct stat dir = LStat(restoredDir);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    EXPECT_EQ(MTime(dir), 987654321987654321LL);

    struct stat restoredFile = LStat(restoredDir + "/file\nwith\\odd");
    EXPECT_EQ(ReadFile(restoredDir + "/file\nwith\\odd"), "0123456789abc");
    // With an access list on the file, the group bits of the mode show the list's mask, so the
    // whole mode is compared with the source's and not with the 06755 set above.
    EXPECT_EQ(restoredFile.st_mode, LStat(file).st_mode);
    // Equality alone would also hold if the source had lost both bits.
    EXPECT_EQ(restoredFile.st_mode & 06000, 06000u);
    for (const std::string& name : {std::string("/dir"), std::string("/dir/file\nwith\\odd")})
    {
        const auto acl = [](const std::string& path) {
            // The -c option leaves out the header with the file's name, which would differ between
            // source and target.
            return ZynTest::RunProgram({"getfacl", "-c", "-p", path}).output;
        };
        EXPECT_EQ(acl(target + name), acl(source + name)) << name;
        // Two entries without any list would compare equal as well, so one of the users granted
        // above must appear in the text.
        EXPECT_NE(acl(target + name).find("2345"), std::string::npos) << name;
    }
    EXPECT_EQ(restoredFile.st_uid, 1234u);
    EXPECT_EQ(restoredFile.st_gid, 5678u);
    EXPECT_EQ(MTime(restoredFile), -1234567890123456789LL);
    EXPECT_EQ(GetAttribute(restoredDir + "/file\nwith\\odd", "user.binary"),
              std::string("\0\1\2", 3));
    EXPECT_EQ(GetAttribute(restoredDir + "/file\nwith\\odd", "user.empty"), "");
    EXPECT_EQ(GetAttribute(restoredDir + "/file\nwith\\odd", "user.big"), big);
    EXPECT_EQ(GetAttribute(restoredDir + "/file\nwith\\odd", "trusted.root"), "t");

    struct stat restoredLink = LStat(restoredDir + "/link");
    ASSERT_TRUE(S_ISLNK(restoredLink.st_mode));
    char text[256];
    const ssize_t n = ::readlink((restoredDir + "/link").c_str(), text, sizeof text);
    // readlink writes no terminating zero; the length it returns marks the end of the text.
    EXPECT_EQ(std::string(text, n > 0 ? n : 0), "../nowhere\ndangling");
    EXPECT_EQ(restoredLink.st_uid, 4321u);
    EXPECT_EQ(restoredLink.st_gid, 8765u);
    EXPECT_EQ(MTime(restoredLink), 4102444800123456789LL);

    EXPECT_EQ(LStat(restoredDir + "/empty").st_size, 0);
    EXPECT_TRUE(restore.TakeWarnings().empty());
    // The root the restore made on the way, before its own group came, is 0700.
    EXPECT_EQ(LStat(target).st_mode & 07777, 0700u);
}

TEST(FileRestoreMixin, OptionsAndTheUnknownAttributeWarning)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    WriteFile(source + "/f", "abc");
    YTestRestore restore;
    // The result depends on the kind of entry: 9 for a directory and 1, without the bit 8, for a
    // regular file.
    EXPECT_EQ(restore.GetRestoreFileOpenOptions(MetadataOf(source)->AsUnixFileMetadata()), 9u);
    auto metadata = MetadataOf(source + "/f");
    EXPECT_EQ(restore.GetRestoreFileOpenOptions(metadata->AsUnixFileMetadata()), 1u);

    // Two attributes in a namespace Linux does not know: a warning each, the
    // others and the file restored.
    Zyn::JSON::YObject json(metadata->GetJSON());
    // Replaces the file's own attributes in a copy of its metadata. The values are encoded text:
    // the one for user.kept is read back from the restored file as a plain "c".
    Zyn::JSON::YObject attributes;
    attributes.Set<Zyn::YString>("bogus.one", "YQ==");
    attributes.Set<Zyn::YString>("bogus.two", "Yg==");
    attributes.Set<Zyn::YString>("user.kept", "Yw==");
    json.Set<Zyn::JSON::YObject>("extended_attributes", attributes);
    restore.SetRename(source, temp.Path() + "/to");
    // Rebuilt from the edited JSON under the file's old job path, so the rename set above still
    // applies to it.
    Backup::File::YUnixFileMetadata changed(json, {metadata->GetJobPath(0)});
    // The writer is a temporary that lives until the end of this statement, long enough for Feed
    // to send the end piece.
    Feed(*restore.RestoreFileOpen(changed), "abc");
    const std::string restored = temp.Path() + "/to/f";
    EXPECT_EQ(ReadFile(restored), "abc");
    EXPECT_EQ(GetAttribute(restored, "user.kept"), "c");
    const auto warnings = restore.TakeWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& warning : warnings)
    {
        EXPECT_EQ(warning.first, YWarning::UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE);
        ASSERT_EQ(warning.second.size(), 2u);
        // The first parameter is the path after the rename, where the file now lies, not the one
        // it was backed up from.
        EXPECT_EQ(warning.second[0], restored);
        EXPECT_FALSE(warning.second[1].empty());
    }
}

// The tree outside every root: names, contents, modes and times.
std::string Snapshot(const std::string& root)
{
    std::string out;
    // A std::function, because the lambda calls itself for each directory.
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        struct stat status = LStat(path);
        // Access times are left out, since the walk itself reads the files and could change them.
        // Modification times of directories are in, so even a name created and removed again
        // leaves a trace.
        out += path + " " + std::to_string(status.st_mode) + " " + std::to_string(MTime(status)) +
               " " + std::to_string(status.st_size) + "\n";
        // A link adds its own mode, time and size and is not followed, so the walk stays within
        // the root it was given.
        if (S_ISREG(status.st_mode))
            out += ReadFile(path) + "\n";
        if (S_ISDIR(status.st_mode))
        {
            std::vector<std::string> names;
            if (DIR* d = ::opendir(path.c_str()))
            {
                while (dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        names.push_back(e->d_name);
                ::closedir(d);
            }
            // readdir returns names in no fixed order; sorted, equal trees give equal texts.
            std::sort(names.begin(), names.end());
            for (const auto& name : names)
                walk(path + "/" + name);
        }
    };
    walk(root);
    return out;
}

// Each case plants an obstacle in a fresh root, restores one entry over it and checks three
// things: whether the group failed, that a later group still works, and that the tree outside is
// unchanged.
TEST(FileRestoreMixin, HostileTreesNeverLeadOutOfTheRoot)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string root = temp.Path() + "/root";
    const std::string outside = temp.Path() + "/outside";
    for (const std::string& d : {source, source + "/a", root, outside})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/a/f", "new");
    WriteFile(source + "/f", "new");
    WriteFile(outside + "/f", "sentinel");
    WriteFile(outside + "/a", "sentinel a");
    ASSERT_EQ(::mkdir((outside + "/d").c_str(), 0755), 0);
    WriteFile(outside + "/d/x", "x");
    // Taken after the last change to the outside tree; every case is compared with this one text.
    const std::string before = Snapshot(outside);

    struct Case
    {
        const char* name;
        std::function<void()> plant;
        std::string entry; // below source
        // Obstacles at a parent end the group with an error, and so does a non-empty directory at
        // the entry; a link at the entry itself is replaced by the restored file.
        bool groupError;
        std::string expect; // the restored file's content inside root, when no error
    };
    const std::vector<Case> cases = {
        {"a link to an outside directory at a parent",
         [&] { ASSERT_EQ(::symlink(outside.c_str(), (root + "/a").c_str()), 0); }, "/a/f", true,
         ""},
        {"a relative link leading up and out at a parent",
         [&] { ASSERT_EQ(::symlink("../outside", (root + "/a").c_str()), 0); }, "/a/f", true, ""},
        {"a link to an outside file at the entry",
         [&] { ASSERT_EQ(::symlink((outside + "/f").c_str(), (root + "/f").c_str()), 0); }, "/f",
         false, "new"},
        {"a file where a directory is due", [&] { WriteFile(root + "/a", "in the way"); }, "/a/f",
         true, ""},
        {"a non-empty directory where a file is due",
         [&] {
             ASSERT_EQ(::mkdir((root + "/f").c_str(), 0755), 0);
             WriteFile(root + "/f/kept", "kept");
         },
         "/f", true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root. rm removes a planted link itself and does not go
        // through it.
        RunProgram({"rm", "-rf", root});
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        c.plant();
        YTestRestore restore;
        restore.SetRename(source, root);
        const auto caught = ZynTest::CatchYError([&] { Restore(restore, source + c.entry); });
        EXPECT_EQ(caught.raised, c.groupError) << caught.info;
        // The error must name a path inside the root, so that a user can find the entry in the
        // way.
        if (caught.raised)
            EXPECT_NE(caught.info.find(root), std::string::npos) << caught.info;
        else
        {
            // Reading the content alone would follow a link that was left in place; the kind
            // proves that the entry is now a file of its own.
            EXPECT_TRUE(S_ISREG(LStat(root + c.entry).st_mode));
            EXPECT_EQ(ReadFile(root + c.entry), c.expect);
        }
        // An ordinary group afterwards is restored.
        WriteFile(source + "/ordinary", "ordinary");
        // Uses the same restore object as the failed group, so a failure must not spoil its state.
        Restore(restore, source + "/ordinary");
        EXPECT_EQ(ReadFile(root + "/ordinary"), "ordinary");
        restore.FinishRestore();
        // Compared after FinishRestore, so whatever the restore does at its end is covered too.
        EXPECT_EQ(Snapshot(outside), before);
    }
    // Relies on the case with the non-empty directory being the last one: no later case removes
    // the root it left behind.
    EXPECT_EQ(ReadFile(temp.Path() + "/root/f/kept"), "kept");
}

TEST(FileRestoreMixin, PathsThatAreNotPlainNamesAreRefused)
{
    // Parent steps, a single dot, an empty name between two slashes and a trailing parent step
    // each raise error 58, wherever they stand and with or without a leading slash.
    for (const char* path : {"/a/../b", "/a/./b", "/a//b", "/a/b/..", "a/../../x"})
        EXPECT_EQ(ZynTest::CatchYError([&] { Backup::File::SplitRestoreNames(path); }).code, 58u)
            << path;
    // The length 4 keeps the zero byte in the string. System calls would stop there and act on
    // "/a", a different entry.
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  Backup::File::SplitRestoreNames(Zyn::YString("/a\0b", 4));
              }).code,
              58u);
    // Splits into "a", "b c" and a lone newline: blanks and control characters are ordinary parts
    // of a name.
    EXPECT_EQ(Backup::File::SplitRestoreNames("/a/b c/\n").size(), 3u);
    // The root alone has no names below it and is not an error.
    EXPECT_TRUE(Backup::File::SplitRestoreNames("/").empty());
}

// A link above the restore root is followed only when root owns it and the directory holding it
// can be written by its owner alone. Anyone else able to write there could have placed or replaced
// the link.
TEST(FileRestoreMixin, OnTheWayToARootOnlyLinksNobodyButRootCouldPlaceAreFollowed)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string way = temp.Path() + "/way";
    const std::string real = temp.Path() + "/real";
    for (const std::string& d : {source, way, real})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/f", "data");
    ASSERT_EQ(::symlink(real.c_str(), (way + "/link").c_str()), 0);

    struct Case
    {
        const char* name;
        unsigned int linkOwner;
        mode_t wayMode;
        bool followed;
    };
    // The first row is the one that passes. Each later row changes one thing, the link's owner or
    // the directory's mode, and that is enough to be refused.
    const Case cases[] = {
        {"root's link in root's 0755 directory", 0, 0755, true},
        {"a user's link", 1000, 0755, false},
        {"root's link in a 0777 directory", 0, 0777, false},
        {"root's link in a 0775 directory", 0, 0775, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // lchown changes the link's own owner; chown would go through it and change the directory
        // behind.
        ASSERT_EQ(::lchown((way + "/link").c_str(), c.linkOwner, 0), 0);
        ASSERT_EQ(::chmod(way.c_str(), c.wayMode), 0);
        ::unlink((real + "/f").c_str());
        // The same target is reached in two ways: through the rename the restore applies itself,
        // and through metadata that already names the new place. The rule on links has to hold for
        // both.
        for (bool renamed : {true, false})
        {
            YTestRestore restore;
            std::shared_ptr<Backup::File::YMetadataBase> holder;
            auto metadata = MetadataOf(source + "/f");
            const auto target = PieceTest::JobPathOf(Zyn::File::YPath(way + "/link/r"), true);
            if (renamed)
                restore.SetRename(source, way + "/link/r");
            else
                metadata->RenamePath(PieceTest::JobPathOf(Zyn::File::YPath(source), true), target);
            const auto caught =
                ZynTest::CatchYError([&] { Feed(*restore.RestoreFileOpen(*metadata), "data"); });
            EXPECT_EQ(caught.raised, !c.followed) << renamed << " " << caught.info;
            // Looks behind the link: for a refused link the file must be missing there too, not
            // merely reported as an error.
            EXPECT_EQ(::access((real + "/r/f").c_str(), F_OK) == 0, c.followed) << renamed;
            ::unlink((real + "/r/f").c_str());
        }
    }
}

TEST(FileRestoreMixin, ADirectorySwappedForALinkByARacingThreadLeadsNowhere)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string root = temp.Path() + "/root";
    const std::string outside = temp.Path() + "/outside";
    for (const std::string& d : {source, source + "/d", root, root + "/d", outside})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/d/f", "new");
    WriteFile(outside + "/keep", "sentinel");
    const std::string before = Snapshot(outside);

    std::atomic<bool> stop{false};
    // Moves the directory aside, puts a link to the outside in its place for a moment and undoes
    // both, over and over. The results go unread, since the restore works on the same names at the
    // same time and a single step may fail.
    std::thread swapper([&] {
        const std::string d = root + "/d";
        const std::string aside = root + "/d.aside";
        while (!stop)
        {
            ::rename(d.c_str(), aside.c_str());
            ::symlink(outside.c_str(), d.c_str());
            std::this_thread::yield();
            ::unlink(d.c_str());
            ::rename(aside.c_str(), d.c_str());
        }
    });
    YTestRestore restore;
    restore.SetRename(source, root);
    unsigned int restored = 0;
    // An attempt may succeed or fail, depending on when the swap hits it; both are accepted and
    // the error is caught, so all 300 attempts run.
    for (int i = 0; i < 300; ++i)
        if (!ZynTest::CatchYError([&] { Restore(restore, source + "/d/f"); }))
            ++restored;
    // The swapper has to be gone before the trees are examined, or the checks below would race
    // with it as well.
    stop = true;
    swapper.join();
    // The text holds the outside directory's own modification time, so even a temporary file
    // created there and removed again would be noticed.
    EXPECT_EQ(Snapshot(outside), before);
    EXPECT_EQ(::access((outside + "/f").c_str(), F_OK), -1);
    // Once the race is over the same group is restored in place.
    (void)restored;
    Restore(restore, source + "/d/f");
    EXPECT_EQ(ReadFile(root + "/d/f"), "new");
    EXPECT_TRUE(S_ISDIR(LStat(root + "/d").st_mode));
}

TEST(FileRestoreMixin, HardLinkedNamesComeBackAsOneInode)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string target = temp.Path() + "/target";
    for (const std::string& d : {source, source + "/x", source + "/y"})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/x/one", "shared content");
    ASSERT_EQ(::link((source + "/x/one").c_str(), (source + "/y/two").c_str()), 0);
    ASSERT_EQ(::link((source + "/x/one").c_str(), (source + "/three").c_str()), 0);
    ASSERT_EQ(::link((source + "/x/one").c_str(), (source + "/four").c_str()), 0);

    YTestRestore restore;
    restore.SetRename(source, target);
    // one and two are written at once (two streams); three comes after one
    // ended and is linked at once, its data dropped.
    auto one = MetadataOf(source + "/x/one");
    // The metadata is read after all links were made, so each description is that of a file with
    // several names.
    auto two = MetadataOf(source + "/y/two");
    auto three = MetadataOf(source + "/three");
    // Both writers are opened before either has ended, so there is no finished file yet that the
    // second could be linked to.
    auto oneWriter = restore.RestoreFileOpen(*one);
    auto twoWriter = restore.RestoreFileOpen(*two);
    Feed(*oneWriter, "shared content");
    Feed(*twoWriter, "shared content");
    auto threeWriter = restore.RestoreFileOpen(*three);
    // The link was already made when the group was opened, so this writer has no file to write to.
    EXPECT_FALSE(static_cast<Pieces::YPieceWriter&>(*threeWriter).HasFileIo());
    // The stream still sends the data of a linked name, and the writer has to take it without an
    // error.
    Feed(*threeWriter, "shared content");
    EXPECT_EQ(LStat(target + "/three").st_ino, LStat(target + "/x/one").st_ino);
    // Still two files at this point; FinishRestore is what turns the second one into a link.
    EXPECT_NE(LStat(target + "/y/two").st_ino, LStat(target + "/x/one").st_ino);
    restore.FinishRestore();
    // Read again after the end, so the comparison does not depend on which of the two files was
    // kept.
    const ino_t inode = LStat(target + "/x/one").st_ino;
    for (const char* name : {"/x/one", "/y/two", "/three"})
    {
        EXPECT_EQ(LStat(target + name).st_ino, inode) << name;
        EXPECT_EQ(ReadFile(target + name), "shared content") << name;
    }
    // Three names were restored in this run; "four" is left for the restore below.
    EXPECT_EQ(LStat(target + "/x/one").st_nlink, 3u);

    // When the first name's group failed, a later name is a file of its own.
    YTestRestore second;
    second.SetRename(source, temp.Path() + "/second");
    // Opening a group and dropping its writer at once, without data or an end, is what a failed
    // group looks like to the restore.
    second.RestoreFileOpen(*MetadataOf(source + "/x/one")).reset();
    Restore(second, source + "/four");
    second.FinishRestore();
    EXPECT_EQ(ReadFile(temp.Path() + "/second/four"), "shared content");
    // A count of 1 shows that the file was written from its own data and not tied to the name that
    // failed.
    EXPECT_EQ(LStat(temp.Path() + "/second/four").st_nlink, 1u);
}

TEST(FileRestoreMixin, MetadataListingSeveralNamesWaitsForTheOtherRestore)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    WriteFile(source + "/f", "");
    Zyn::JSON::YObject json(MetadataOf(source + "/f")->GetJSON());
    const auto y = PieceTest::JobPathOf(Zyn::File::YPath("/b/y"), false);
    const auto x = PieceTest::JobPathOf(Zyn::File::YPath("/a/x"), false);
    // The same two names in both orders, to show that the order in the metadata does not matter.
    Backup::File::YUnixFileMetadata yx(json, {y, x});
    Backup::File::YUnixFileMetadata xy(json, {x, y});
    YTestRestore restore;
    Zyn::Crypto::YSha1Hasher hasher;
    // The key is the SHA-1 in hex of the names joined in sorted order: "/a/x" and "/b/y" give the
    // 8 bytes "/a/x/b/y" for either listing.
    hasher.Update("/a/x/b/y", 8);
    const Zyn::YString key = hasher.Finalize().AsHex();
    EXPECT_EQ(restore.GetHardLinkKey(yx), key);
    EXPECT_EQ(restore.GetHardLinkKey(xy), key);
    // An entry that lists a single name has no key.
    EXPECT_EQ(restore.GetHardLinkKey(*MetadataOf(source + "/f")), "");

    // The returned scope holds the key until Release is called or it is destroyed, so it has to be
    // kept in a variable.
    auto held = restore.WaitIfOtherHardlinksAreBeingRestored(yx);
    EXPECT_TRUE(restore.IsHardLinkKeyHeld(key));
    std::atomic<bool> through{false};
    // Lists the names the other way round but has the same key, so it must wait until held lets
    // go.
    std::thread waiter([&] {
        auto scope = restore.WaitIfOtherHardlinksAreBeingRestored(xy);
        through = true;
    });
    // Can miss an error but not invent one: if the thread is slow to start, through is false in
    // any case.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(through);
    held.Release();
    waiter.join();
    EXPECT_TRUE(through);
    // The waiter's own scope ended with its thread, so nobody holds the key now.
    EXPECT_FALSE(restore.IsHardLinkKeyHeld(key));

    // A cancelled job ends the wait with 514 and holds no key afterwards.
    auto again = restore.WaitIfOtherHardlinksAreBeingRestored(yx);
    // A plain variable will do: the thread writes it and this one reads it after the join.
    unsigned int code = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread cancelled([&] {
        // The error is caught inside the thread, as an exception leaving a thread function ends
        // the whole program.
        code = ZynTest::CatchYError([&] { restore.WaitIfOtherHardlinksAreBeingRestored(xy); }).code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Nothing is notified here, so the wait has to look at the stop code by itself from time to
    // time.
    restore.m_stopCode = 514;
    cancelled.join();
    EXPECT_EQ(code, 514u);
    // The time includes the 100 ms of sleep above; the key is still held by again, so only the
    // stop code can have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    again.Release();
    EXPECT_FALSE(restore.IsHardLinkKeyHeld(key));

    // Metadata of another system: 86, and its key is gone again.
    Zyn::JSON::YArray texts;
    // Written into the JSON itself, because ConstructFromJson receives no separate list of paths.
    for (const auto* path : {&y, &x})
        texts.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(path->AsString()));
    json.Set<Zyn::JSON::YArray>("job_paths", std::move(texts));
    std::string text = json.AsString(false);
    const std::size_t at = text.find("\"unix\"");
    ASSERT_NE(at, std::string::npos);
    // Replaces 6 characters, the four letters and both quotes, which turns this into metadata of
    // another system while all else stays the same.
    text.replace(at, 6, "\"other\"");
    auto foreign = Backup::File::YMetadataBase::ConstructFromJson(Zyn::JSON::YObject(text));
    // With two names the entry would have a key, which is what makes the last check below
    // meaningful.
    ASSERT_EQ(foreign->GetJobPathCount(), 2u);
    // The stop code is still 514 from the part above, and yet the refusal comes as 86.
    const auto caught = ZynTest::CatchYError([&] { restore.RestoreFileOpen(*foreign); });
    EXPECT_EQ(caught.code, 86u);
    EXPECT_EQ(
        caught.info,
        "Currently, only files backed up from a Unix system may be restored to a Unix system");
    EXPECT_FALSE(restore.IsHardLinkKeyHeld(key));
}
} // namespace

namespace
{
// This test program's own path, for running one of its tests again inside a
// tracer or a namespace; empty when it cannot be read.
std::string ThisProgram()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the text, so the length it returned is used.
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// Run only inside the strace of the test below.
TEST(FileRestoreMixin, HundredFilesUnderStrace)
{
    // Set by the test below for its child process. In an ordinary run it is missing and this test
    // skips itself.
    const char* target = std::getenv("CORVANE_RESTORE_STRACE_TARGET");
    if (target == nullptr)
        GTEST_SKIP() << "runs under DurabilityIsOneSyncPerFileSystemAtTheEnd";
    const std::string source = std::string(target) + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (int i = 0; i < 100; ++i)
        WriteFile(source + "/f" + std::to_string(i), "content " + std::to_string(i));
    YTestRestore restore;
    restore.SetRename(source, std::string(target) + "/restored");
    // One restore object writes all hundred files, so a sync for each file would stand out in the
    // trace.
    for (int i = 0; i < 100; ++i)
        Restore(restore, source + "/f" + std::to_string(i));
    // Long enough for the early write-back to run at least once.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::printf("FINISH-RESTORE-BEGINS\n");
    std::fflush(stdout);
    ::syscall(SYS_getpid); // a marker between the restore and its end
    // The getpid call before and the getppid call after are the marks the other test looks for in
    // the trace. They are raw system calls, so each one reaches the kernel and is recorded.
    restore.FinishRestore();
    ::syscall(SYS_getppid); // and one after it
    EXPECT_EQ(ReadFile(std::string(target) + "/restored/f99"), "content 99");
}

// No file is synced on its own: the restore's thread syncs each file system
// once, at the end, and only the early write-back's thread syncs before it
// (and nothing does after the end).
TEST(FileRestoreMixin, DurabilityIsOneSyncPerFileSystemAtTheEnd)
{
    // The directory is shared with the child process, which restores into it; this test reads the
    // trace and one restored file from it afterwards.
    ZynTest::TempDir temp;
    const std::string log = temp.Path() + "/strace.log";
    const std::string self = ThisProgram();
    ASSERT_FALSE(self.empty());
    // Goes into this process's environment, which the child started by RunProgram inherits; it is
    // removed again right after the run.
    ASSERT_EQ(::setenv("CORVANE_RESTORE_STRACE_TARGET", temp.Path().c_str(), 1), 0);
    // LeakSanitizer cannot run under ptrace.
    RunProgram({"env", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "strace", "-f", "-qq", "-e",
                "trace=fsync,fdatasync,syncfs,getpid,getppid", "-o", log, self,
                "--gtest_filter=FileRestoreMixin.HundredFilesUnderStrace"});
    ::unsetenv("CORVANE_RESTORE_STRACE_TARGET");
    // Each line: the thread's id, then the call. The restore's thread is
    // the one that marks its end with the last getpid (the sanitizers'
    // start-up calls it too).
    std::vector<std::pair<std::string, std::string>> calls;
    std::istringstream lines(ReadFile(log));
    std::string line;
    std::string restoreThread;
    std::size_t marker = 0;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string thread;
        fields >> thread;
        // Each getpid overwrites the one before, so the last wins. The marker is taken before the
        // line is added and is therefore that line's index.
        if (line.find("getpid(") != std::string::npos)
        {
            restoreThread = thread;
            marker = calls.size();
        }
        calls.emplace_back(thread, line);
    }
    unsigned int fileSyncs = 0;
    unsigned int restoreSyncsBefore = 0;
    unsigned int otherSyncsBefore = 0;
    unsigned int restoreSyncsAtEnd = 0;
    unsigned int otherSyncsAtEnd = 0;
    unsigned int syncsAfter = 0;
    int phase = 0; // 0 restoring, 1 finishing, 2 finished
    // A call that strace shows in two parts counts once: its first part has the name with an
    // opening bracket, the "resumed" part does not.
    for (std::size_t index = 0; index < calls.size(); ++index)
    {
        const auto& call = calls[index];
        // Tells the restore's own thread from the others, among them the one that writes data back
        // early.
        const bool restore = call.first == restoreThread;
        // The phase changes at the marked index and not at any getpid, as earlier ones belong to
        // start-up. Without any getpid the marker would be 0 and the first line would wrongly
        // begin the end phase.
        if (index == marker && !restoreThread.empty())
            phase = 1;
        else if (phase == 1 && call.second.find("getppid(") != std::string::npos)
            phase = 2;
        else if (call.second.find("fsync(") != std::string::npos ||
                 call.second.find("fdatasync(") != std::string::npos)
            ++fileSyncs;
        else if (call.second.find("syncfs(") != std::string::npos)
            ++(phase == 2   ? syncsAfter
               : phase == 1 ? (restore ? restoreSyncsAtEnd : otherSyncsAtEnd)
                            : (restore ? restoreSyncsBefore : otherSyncsBefore));
    }
    EXPECT_EQ(restoreSyncsBefore, 0u);
    // Proves that both marks were found in order; without them the zero counts around this line
    // would mean nothing.
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(fileSyncs, 0u);
    // All hundred files lie in one file system, so the end needs exactly one syncfs.
    EXPECT_EQ(restoreSyncsAtEnd, 1u);
    EXPECT_LE(otherSyncsAtEnd, 1u) << "a write-back already under way when the restore ended";
    // The child sleeps 600 ms after its last file, which gives the early write-back time to run.
    EXPECT_GE(otherSyncsBefore, 1u) << "no early write-back while the restore went on";
    EXPECT_EQ(syncsAfter, 0u);
    EXPECT_EQ(ReadFile(temp.Path() + "/restored/f99"), "content 99");
}

// The sectors written to the block device under dir's file system.
unsigned long long SectorsWritten(const std::string& device)
{
    std::istringstream fields(ReadFile("/sys/block/" + device + "/stat"));
    unsigned long long value = 0;
    // Each round overwrites value, so the seventh field remains. Linux keeps the sectors written
    // there, in units of 512 bytes.
    for (int field = 0; field < 7 && fields >> value; ++field)
    {
    }
    return value;
}

// Run only inside the mount namespace of the test below: a fresh ext4 file
// system on a loop device of its own, whose written sectors count only what
// this restore writes.
TEST(FileRestoreMixin, RestoredDataInItsOwnFileSystem)
{
    // Set by the test below, which also gives this process its own mount namespace; without it the
    // test skips itself and mounts nothing.
    const char* target = std::getenv("CORVANE_RESTORE_WRITEBACK_TARGET");
    if (target == nullptr)
        GTEST_SKIP() << "runs under RestoredDataReachesTheDiskBeforeTheRestoreEnds";
    const std::string image = std::string(target) + "/fs.img";
    const std::string mounted = std::string(target) + "/mnt";
    RunProgram({"truncate", "-s", "256M", image});
    // Everything initialised now: no lazy initialisation writes to the
    // device while the restore is measured.
    RunProgram({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    RunProgram({"mount", "-o", "loop", image, mounted});
    const ZynTest::ProgramResult found =
        ZynTest::RunProgram({"findmnt", "-n", "-o", "SOURCE", mounted});
    ASSERT_EQ(found.exitStatus, 0);
    std::string device = found.output;
    // Keeps what follows the last slash, then cuts the newline: "/dev/loop7" becomes "loop7", the
    // name used under /sys/block.
    device = device.substr(device.rfind('/') + 1);
    device.erase(device.find_last_not_of("\n") + 1);
    // For any other kind of device the counter would include writes that are not this test's.
    ASSERT_EQ(device.compare(0, 4, "loop"), 0) << device;

    const std::string source = std::string(target) + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    std::string bytes(32u << 20, '\0');
    // The bytes vary along the file, so lost or misplaced parts show up when the content is
    // compared at the end.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(source + "/big", bytes);
    {
        YTestRestore restore;
        restore.SetRename(source, mounted + "/restored");
        // Read after formatting and mounting, so their writes are not counted as the restore's.
        const unsigned long long before = SectorsWritten(device);
        auto metadata = MetadataOf(source + "/big");
        // Sends the 32 MiB as 32 pieces of 1 MiB; the writer ends with this statement, before the
        // waiting starts.
        Feed(*restore.RestoreFileOpen(*metadata), bytes, 1u << 20);
        // Unsynced, the data would wait for the kernel's own write-back
        // (half a minute); the restore's early write-back sends it now.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        unsigned long long written = 0;
        while (std::chrono::steady_clock::now() < deadline)
        {
            written = SectorsWritten(device) - before;
            // 33554432 bytes make 65536 sectors. The file system's own records may add more, hence
            // a lower bound.
            if (written >= bytes.size() / 512)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(written, bytes.size() / 512) << "sectors written before the restore's end";
        // Comes after the check, because the sync at the end would write the data anyway and hide
        // a missing early write-back.
        restore.FinishRestore();
    }
    // Not EXPECT_EQ, which would print both 32 MiB strings on a failure.
    EXPECT_TRUE(ReadFile(mounted + "/restored/big") == bytes);
    // The restore object is gone by now; a file it still held open would keep the file system busy
    // and make umount fail.
    RunProgram({"umount", mounted});
}

TEST(FileRestoreMixin, RestoredDataReachesTheDiskBeforeTheRestoreEnds)
{
    ZynTest::TempDir temp;
    const std::string self = ThisProgram();
    ASSERT_FALSE(self.empty());
    // The private mount namespace keeps the loop mount out of the rest of the system, and the
    // mount goes away with the process even when the inner test stops halfway.
    RunProgram({"env", "CORVANE_RESTORE_WRITEBACK_TARGET=" + temp.Path(), "unshare", "-m",
                "--propagation", "private", self,
                "--gtest_filter=FileRestoreMixin.RestoredDataInItsOwnFileSystem"});
}
// A group that fails (a piece whose bytes are not its hash's, an end size
// that differs, two good pieces swapped, or its writer dropped, as a killed
// batch drops it) over an existing file: the file stays as it was, with its
// owner, mode and times, no temporary name is left, and the next group
// restores.
TEST(FileRestoreMixin, AFailedGroupLeavesTheFileItWasToReplace)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string target = temp.Path() + "/restored";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    const std::string bytes = "0123456789abcdefghij";
    WriteFile(source + "/f", bytes);
    // Far longer than the 20 new bytes, so a file cut short or partly overwritten cannot pass for
    // the old one.
    const std::string old(3 << 20, 'o');
    enum Fault
    {
        // The first piece carries the hash of other bytes than its own.
        BAD_PIECE,
        // The end piece claims 21 bytes where 20 were sent.
        END_SIZE,
        // Every piece matches its own hash and the total length is right, so only the hash of the
        // whole content can reveal the wrong order.
        SWAPPED,
        // All the data arrives but no end piece, and the writer is destroyed.
        DROPPED
    };
    for (const Fault fault : {BAD_PIECE, END_SIZE, SWAPPED, DROPPED})
    {
        SCOPED_TRACE(static_cast<int>(fault));
        const std::string restored = target + "/f";
        // Written anew in each round, since the round before ended with a successful restore over
        // it.
        WriteFile(restored, old);
        ASSERT_EQ(::chown(restored.c_str(), 1000, 1001), 0);
        ASSERT_EQ(::chmod(restored.c_str(), 0604), 0);
        // Set last, because writing the content changes the time.
        SetTime(restored, 1234567890123456789LL);
        const struct stat before = LStat(restored);

        YTestRestore restore;
        restore.SetRename(source, target);
        auto metadata = MetadataOf(source + "/f");
        {
            // The writer lives in a block of its own, so it is destroyed, and has tidied up,
            // before the file and the directory are examined.
            auto writer = restore.RestoreFileOpen(*metadata);
            Pieces::YStreamBeginPiece begin(1, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "",
                                            bytes.size());
            writer->StreamBeginPiece(begin);
            // Parts of 8, 8 and 4 bytes; the first two are equally long, so swapping them leaves
            // every size unchanged.
            std::vector<std::string> parts{bytes.substr(0, 8), bytes.substr(8, 8),
                                           bytes.substr(16)};
            if (fault == SWAPPED)
                std::swap(parts[0], parts[1]);
            const ZynTest::CaughtError error = ZynTest::CatchYError([&] {
                for (std::size_t i = 0; i < parts.size(); ++i)
                {
                    Zyn::Memory::YHeap<unsigned char> heap(parts[i].size());
                    std::memcpy(heap.Cast<unsigned char>(), parts[i].data(), parts[i].size());
                    Pieces::YDataPiece data(
                        2, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                        HashOf(fault == BAD_PIECE && i == 0 ? "other" : parts[i]), std::move(heap));
                    writer->DataPiece(data);
                }
                // Leaves the lambda without an end piece, so no error is raised and the writer's
                // destruction alone has to give up the group.
                if (fault == DROPPED)
                    return;
                Pieces::YStreamEndPiece end(3, 1, 0, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                                            HashOf(bytes),
                                            bytes.size() + (fault == END_SIZE ? 1 : 0), true);
                writer->StreamEndPiece(end);
            });
            // The other three are raised as error 32, whether a data piece or the end piece brings
            // them to light.
            if (fault == DROPPED)
                EXPECT_FALSE(error.raised);
            else
                EXPECT_EQ(error.code, 32u) << error.summary;
        }
        const struct stat after = LStat(restored);
        EXPECT_EQ(ReadFile(restored), old);
        // The same inode: the old file itself is still there, not a copy that was put back.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 1000u);
        EXPECT_EQ(after.st_gid, 1001u);
        EXPECT_EQ(after.st_mode & 07777, 0604u);
        EXPECT_EQ(MTime(after), 1234567890123456789LL);
        DIR* listing = ::opendir(target.c_str());
        ASSERT_NE(listing, nullptr);
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        ::closedir(listing);
        // A temporary name left by the failed group would appear here beside the file.
        EXPECT_EQ(names, std::vector<std::string>{"f"});

        // The next group over the same name restores.
        Restore(restore, source + "/f");
        // The same restore object is used again, so the failure must not have left anything behind
        // in it.
        restore.FinishRestore();
        EXPECT_EQ(ReadFile(restored), bytes);
        // The mode now comes from the source, where the failed group had left 0604.
        EXPECT_EQ(LStat(restored).st_mode, LStat(source + "/f").st_mode);
    }
}
} // namespace
