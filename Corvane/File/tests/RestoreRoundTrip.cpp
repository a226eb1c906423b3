// Restore round trip, as root, on a tmpfs of its own (extended attribute
// values of 4 KiB do not fit an ext4 inode): a tree of every kind of entry
// is turned into pieces by the piece reader, sent through one and through
// three restore streams of one object into fresh roots and finished; an
// independent checker in Python, diff -r and getfacl -R find the restored
// tree equal to the original.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/File/Unix/YFileRestoreMixin.h"
#include "Corvane/File/YRestoreStreamBase.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/JSON/YObject.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YFile.h"

namespace
{
using namespace Corvane;

// The object as far as restore goes: source renamed to target; warnings
// collected.
class YTestRestore : public File::YFileRestoreMixin
{
public:
    YTestRestore(const std::string& source, const std::string& target)
        : File::YFileRestoreMixin([this](YWarning::Code code, std::vector<Zyn::YString> params) {
            std::string text = std::to_string(code);
            for (const auto& param : params)
                text += " " + std::string(param);
            m_warnings.push_back(text);
        })
        , m_source(PieceTest::JobPathOf(Zyn::File::YPath(source), true))
        , m_target(PieceTest::JobPathOf(Zyn::File::YPath(target), true))
    {
    }
    Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) override
    {
        return metadata.RenamePath(m_source, m_target) ? m_target : Backup::YJobPath();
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

    // Written by the streams' batches one at a time per call of Warn; read
    // once they have all ended.
    std::vector<std::string> m_warnings;

private:
    Backup::YJobPath m_source;
    Backup::YJobPath m_target;
};

// Every kind of entry: names that are not UTF-8, with a newline or a
// backslash, of 255 bytes; files of 0 bytes to 3 MiB + 1; directories of
// mode 0700, 1777 and 0000; setuid and setgid files; several owners and
// groups; links absolute, relative and dangling of several owners; files
// with two and three names in different directories; user.* attributes
// with binary, empty and 4 KiB values, trusted.*, POSIX ACLs; times in
// nanoseconds before 1970 and after 2038.
const char kMakeTree[] = R"(
import os, subprocess, sys
root = os.fsencode(sys.argv[1])
def p(*names): return os.path.join(root, *names)
def mkfile(path, data, mode=0o644, uid=0, gid=0):
    with open(path, 'xb') as f: f.write(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
def mkdir(path, mode=0o755, uid=0, gid=0):
    os.mkdir(path)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
mkdir(root)
mkdir(p(b'plain'), 0o755, 1000, 1000)
for name, size in [(b'empty', 0), (b'one', 1), (b'page', 4097), (b'mib', 1 << 20),
                   (b'big', 3 * (1 << 20) + 1)]:
    mkfile(p(b'plain', name), os.urandom(size), 0o640, 1000, 1002)
mkfile(p(b'plain', b'latin-\xe9\xff\xfe'), b'not utf-8', 0o600, 1001, 1001)
mkfile(p(b'plain', b'new\nline'), b'newline', 0o644)
mkfile(p(b'plain', b'back\\slash'), b'backslash', 0o644)
mkfile(p(b'plain', b'n' * 255), b'long name', 0o644)
mkfile(p(b'plain', b'suid'), b'setuid', 0o4755, 1001, 1001)
mkfile(p(b'plain', b'sgid'), b'setgid', 0o2755, 0, 1002)
mkdir(p(b'private'), 0o700, 1000, 1000)
mkdir(p(b'sticky'), 0o1777)
mkdir(p(b'closed'), 0o755)
mkfile(p(b'closed', b'inside'), b'in a closed directory')
mkdir(p(b'n' * 255), 0o755)
mkfile(p(b'n' * 255, b'\xff'), b'deep')
os.symlink(b'/etc/hostname', p(b'absolute'))
os.symlink(b'plain/one', p(b'relative'))
os.symlink(b'nowhere/at/\xffall', p(b'dangling'))
os.symlink(b'../plain', p(b'private', b'up'))
os.lchown(p(b'relative'), 1000, 1000)
os.lchown(p(b'dangling'), 1001, 1002)
mkdir(p(b'hl'))
mkdir(p(b'hl', b'x'))
shared = os.urandom(5000)
mkfile(p(b'hl', b'a'), shared, 0o644, 1000, 1000)
os.link(p(b'hl', b'a'), p(b'hl', b'x', b'b'))
mkfile(p(b'hl', b'c3a'), b'three names', 0o600, 1001, 1002)
os.link(p(b'hl', b'c3a'), p(b'plain', b'c3b'))
os.link(p(b'hl', b'c3a'), p(b'private', b'c3c'))
mkfile(p(b'attrs'), b'attributes', 0o644)
os.setxattr(p(b'attrs'), b'user.binary', bytes(range(256)))
os.setxattr(p(b'attrs'), b'user.empty', b'')
os.setxattr(p(b'attrs'), b'user.big', os.urandom(4096))
os.setxattr(p(b'attrs'), b'trusted.mark', b'trusted value')
os.setxattr(p(b'hl'), b'user.directory', b'on a directory')
subprocess.run(['setfacl', '-m', 'u:1000:rw,g:1002:r', p(b'attrs')], check=True)
subprocess.run(['setfacl', '-m', 'u:1001:rx', '-d', '-m', 'g:1000:rwx', p(b'private')],
               check=True)
# Times last, deepest first, each its own; two far from now.
entries = []
for top, dirs, files in os.walk(root):
    for name in dirs + files:
        entries.append(os.path.join(top, name))
entries.sort(key=lambda e: -e.count(b'/'))
for index, entry in enumerate(entries + [root]):
    ns = 1500000000 * 10**9 + index * 1000003 + 7
    if entry == p(b'plain', b'one'):
        ns = -315619200 * 10**9 - 123456789
    if entry == p(b'private'):
        ns = 4102444800 * 10**9 + 987654321
    os.utime(entry, ns=(ns, ns), follow_symlinks=False)
os.chmod(p(b'closed'), 0)
)";

// Compares two trees by their byte names without following links: the same
// names, and for each the type, mode, owner, group, mtime, bytes, link
// target and attributes; names that share an inode in one share it in the
// other. Prints one line per difference and then the number of entries.
const char kCheckTrees[] = R"(
import os, stat, sys
a_root, b_root = (os.fsencode(arg) for arg in sys.argv[1:3])
def walk(top):
    found = {b'.': top}
    for path, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(path, name)
            found[os.path.relpath(full, top)] = full
    return found
def attributes(path):
    return {n: os.getxattr(path, n, follow_symlinks=False)
            for n in os.listxattr(path, follow_symlinks=False)}
a, b = walk(a_root), walk(b_root)
problems = []
for name in sorted(set(a) ^ set(b)):
    problems.append('only in one tree: %r' % name)
links_a, links_b = {}, {}
for name in sorted(set(a) & set(b)):
    sa, sb = os.lstat(a[name]), os.lstat(b[name])
    for field in ('st_mode', 'st_uid', 'st_gid', 'st_mtime_ns', 'st_nlink'):
        if getattr(sa, field) != getattr(sb, field):
            problems.append('%r %s %r != %r' % (name, field, getattr(sa, field), getattr(sb, field)))
    if stat.S_ISREG(sa.st_mode) and stat.S_ISREG(sb.st_mode):
        with open(a[name], 'rb') as fa, open(b[name], 'rb') as fb:
            if fa.read() != fb.read():
                problems.append('%r bytes differ' % name)
        links_a.setdefault(sa.st_ino, []).append(name)
        links_b.setdefault(sb.st_ino, []).append(name)
    if stat.S_ISLNK(sa.st_mode) and stat.S_ISLNK(sb.st_mode):
        if os.readlink(a[name]) != os.readlink(b[name]):
            problems.append('%r link target differs' % name)
    if attributes(a[name]) != attributes(b[name]):
        problems.append('%r attributes %r != %r' % (name, sorted(attributes(a[name])),
                                                    sorted(attributes(b[name]))))
shared = lambda links: sorted(sorted(names) for names in links.values() if len(names) > 1)
if shared(links_a) != shared(links_b):
    problems.append('hard links %r != %r' % (shared(links_a), shared(links_b)))
if not any(len(names) == 3 for names in links_a.values()):
    problems.append('the tree has no file of three names')
for problem in problems:
    print(problem)
print('entries', len(a))
)";

// getfacl -R of root with root's own path cut off, as blocks sorted by path
// (the two trees list their entries in different orders).
std::vector<std::string> Acls(const std::string& root)
{
    const auto result = ZynTest::RunProgram({"getfacl", "-R", "-P", "-p", root});
    EXPECT_EQ(result.exitStatus, 0);
    std::vector<std::string> blocks;
    std::string::size_type start = 0;
    while (start < result.output.size())
    {
        std::string::size_type end = result.output.find("\n\n", start);
        if (end == std::string::npos)
            end = result.output.size();
        std::string block = result.output.substr(start, end - start);
        const std::string::size_type at = block.find(root);
        if (at != std::string::npos)
            block.erase(at, root.size());
        blocks.push_back(block);
        start = end + 2;
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// The entries of the tree at root, parents first (NUL-separated from find:
// names may hold a newline).
std::vector<std::string> Entries(const std::string& root)
{
    const std::string listing = ZynTest::RunProgram({"find", root, "-print0"}).output;
    std::vector<std::string> entries;
    std::string::size_type start = 0;
    while (start < listing.size())
    {
        const std::string::size_type end = listing.find('\0', start);
        entries.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The pieces of one entry as the piece reader gives them (unnumbered).
std::vector<boost::shared_ptr<Pieces::YPieceBase>> PiecesOf(const std::string& path)
{
    const PieceTest::Described described = PieceTest::Describe(path);
    auto file = std::make_unique<Backup::File::YFile>();
    file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
               Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
    Pieces::YPieceReader reader(std::move(file), described.metadata, described.hash, 1 << 20);
    std::vector<boost::shared_ptr<Pieces::YPieceBase>> pieces;
    pieces.push_back(reader.GetMetadataPiece(""));
    if (auto* group = dynamic_cast<Pieces::YGroupMetadataPiece*>(pieces.back().get()))
        group->m_fileStatus = File::FILE_STATUS_NEW;
    Pieces::GetNextPieceStats stats;
    while (boost::shared_ptr<Pieces::YPieceBase> piece = reader.GetNextPiece(stats))
        pieces.push_back(piece);
    return pieces;
}

// Restores the tree at source into target through streamCount streams, the
// entries dealt out in turn, each stream's batches of 16 groups sent from a
// thread of its own through the stream command; returns the group errors'
// texts and the warnings.
std::vector<std::string> RestoreTree(const std::string& source, const std::string& target,
                                     unsigned int streamCount)
{
    YTestRestore restore(source, target);
    std::vector<std::vector<Zyn::JSON::YArray>> batches(streamCount);
    std::vector<unsigned long long> sequence(streamCount, 1);
    std::vector<unsigned int> group(streamCount, 1);
    unsigned int turn = 0;
    for (const std::string& entry : Entries(source))
    {
        const unsigned int s = turn++ % streamCount;
        if (batches[s].empty() || batches[s].back().size() >= 16 * 3)
            batches[s].emplace_back();
        for (const auto& piece : PiecesOf(entry))
        {
            piece->m_sequenceId = sequence[s]++;
            piece->m_groupId = group[s];
            piece->m_subgroupId = piece->PieceType() == "group_metadata" ? 1 : 2;
            batches[s].back().push_back(
                Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece->ToJSON()));
        }
        ++group[s];
    }
    std::vector<std::string> problems;
    std::mutex problemsMutex;
    std::vector<std::thread> threads;
    for (unsigned int s = 0; s < streamCount; ++s)
        threads.emplace_back([&, s] {
            File::YRestoreStream stream("rs" + std::to_string(s), restore, {});
            batches[s].emplace_back(); // collects the last batch's group errors
            for (auto& batch : batches[s])
            {
                auto request = Zyn::IO::YCommand::CreateRequest("stream_pieces_send");
                request->SetCommandId(std::to_string(s));
                request->SetRequestParam<Zyn::JSON::YArray>("pieces", std::move(batch));
                Zyn::IO::YCommand::Ptr reply;
                try
                {
                    stream.ServiceCommand(request, reply);
                    for (const auto& error :
                         reply->GetReplyResult<Zyn::JSON::YArray>("group_errors"))
                    {
                        std::lock_guard<std::mutex> lock(problemsMutex);
                        problems.push_back(error->AsObject().AsString(false));
                    }
                }
                catch (const Zyn::Exception::YError& error)
                {
                    std::lock_guard<std::mutex> lock(problemsMutex);
                    problems.push_back(error.GetSummary());
                    break;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    restore.FinishRestore();
    problems.insert(problems.end(), restore.m_warnings.begin(), restore.m_warnings.end());
    return problems;
}

// Run only inside the mount namespace of the test below.
TEST(RestoreRoundTrip, EveryKindOfEntryThroughOneAndThreeStreams)
{
    const char* base = std::getenv("CORVANE_ROUND_TRIP_BASE");
    if (base == nullptr)
        GTEST_SKIP() << "runs under InAMountNamespaceOnATmpfs";
    const std::string top(base);
    ASSERT_EQ(ZynTest::RunProgram({"mount", "--make-rprivate", "/"}).exitStatus, 0);
    ASSERT_EQ(
        ZynTest::RunProgram({"mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", top}).exitStatus,
        0);
    const std::string source = top + "/source";
    ZynTest::RunPython(kMakeTree, "", {source});
    for (unsigned int streams : {1u, 3u})
    {
        SCOPED_TRACE(std::to_string(streams) + " streams");
        const std::string target = top + "/restored" + std::to_string(streams);
        const std::vector<std::string> problems = RestoreTree(source, target, streams);
        for (const std::string& problem : problems)
            ADD_FAILURE() << problem;
        const std::string checked = ZynTest::RunPython(kCheckTrees, "", {source, target});
        EXPECT_EQ(ZynTest::Lines(checked).size(), 1u) << checked;
        EXPECT_EQ(checked.rfind("entries ", 0), 0u) << checked;
        const auto diff = ZynTest::RunProgram({"diff", "-r", "--no-dereference", source, target});
        EXPECT_EQ(diff.exitStatus, 0) << diff.output;
        EXPECT_EQ(diff.output, "");
        EXPECT_EQ(Acls(source), Acls(target));
    }
}

TEST(RestoreRoundTrip, InAMountNamespaceOnATmpfs)
{
    ZynTest::TempDir temp;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(::setenv("CORVANE_ROUND_TRIP_BASE", temp.Path().c_str(), 1), 0);
    const auto result = ZynTest::RunProgram(
        {"unshare", "-m", self,
         "--gtest_filter=RestoreRoundTrip.EveryKindOfEntryThroughOneAndThreeStreams"});
    ::unsetenv("CORVANE_ROUND_TRIP_BASE");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
} // namespace
