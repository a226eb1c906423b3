// The second pass over the small-file layout of the backup benchmark tree
// (folders of 100 files, d0000/f000.bin on), both phases with one stream,
// with 1 selection descriptor and with 100 (the include and 99 exclusions
// that match nothing), beside find -printf asking for the facts the pass
// uses (path, type, mode, device), in the same run on the same tree. Entries
// per second are the tree's entries per whole pass; the pass lists the tree
// twice (directories, then files), find once. The tree is made once under
// TMPDIR (or /tmp); set ZYN_BENCH_TREE to walk an existing tree instead.
// ZYN_BENCH_BRIEF (the test suite's run) shrinks the tree to 10 folders.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "Corvane/File/IDatabase.h"
#include "Corvane/File/YFileManagerBase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/GlobDescriptor.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Corvane::File::YFileAction;

bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned int Folders()
{
    return Brief() ? 10 : 200;
}

constexpr unsigned int kFilesPerFolder = 100;

int Repetitions()
{
    return Brief() ? 1 : 7;
}

std::string Number(unsigned int value, int width)
{
    std::string text = std::to_string(value);
    return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') + text;
}

// The configuration directory of the pass (its debug key is read there).
const std::string& ConfigDirectory()
{
    static ZynTest::TempDir s_dir;
    static const std::string s_path = [] {
        const Zyn::File::YPath path{Zyn::YString(s_dir.Path())};
        for (unsigned int id : {3u, 6u})
            Zyn::File::SetPathMap(id, path);
        return s_dir.Path();
    }();
    return s_path;
}

const std::string& TreeRoot()
{
    static std::unique_ptr<ZynTest::TempDir> s_tree;
    static const std::string s_root = [] {
        const char* given = std::getenv("ZYN_BENCH_TREE");
        if (given != nullptr && *given != '\0')
            return std::string(given);
        s_tree.reset(new ZynTest::TempDir());
        for (unsigned int d = 0; d < Folders(); ++d)
        {
            const std::string dir = *s_tree / ("d" + Number(d, 4));
            ::mkdir(dir.c_str(), 0755);
            for (unsigned int f = 0; f < kFilesPerFolder; ++f)
                ZynTest::WriteFile(dir + "/f" + Number(f, 3) + ".bin", std::string(f % 64, 'x'));
        }
        return s_tree->Path();
    }();
    return s_root;
}

unsigned long long TreeEntries()
{
    static const unsigned long long s_entries = [] {
        const std::string listing =
            ZynTest::RunProgram({"find", TreeRoot(), "-mindepth", "1", "-printf", "x"}).output;
        return static_cast<unsigned long long>(listing.size());
    }();
    return s_entries;
}

// The object's side: every directory handed out is backed up this job; the
// stream commits whenever it is asked to.
class Object : public Corvane::File::IDatabase
{
public:
    unsigned long long GetFileDatabaseId(const Zyn::File::YPath&) const override { return 0; }
    bool UncommittedGroupsExist() const override { return m_uncommitted; }
    bool WasBackedUpThisJob(const Zyn::File::YPath& path) const override
    {
        return m_backedUp.count(path.AsUnixPath()) != 0;
    }
    std::set<std::string> m_backedUp;
    bool m_uncommitted = false;
};

void BM_SecondPass(benchmark::State& state)
{
    ConfigDirectory();
    const Zyn::File::YPath root{Zyn::YString(TreeRoot())};
    Backup::File::YSelectionManager selections;
    selections.Add(root, Zyn::Match::AnyDescriptor(),
                   Backup::File::YSelectionDescriptor::RECURSION_TREE,
                   Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true);
    for (long i = 1; i < state.range(0); ++i)
        selections.Add(
            root, Zyn::Match::GlobDescriptor(Zyn::YString("*.nomatch" + std::to_string(i)), true),
            Backup::File::YSelectionDescriptor::RECURSION_TREE,
            Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE, true);
    unsigned long long included = 0;
    for (auto _ : state)
    {
        Object object;
        Corvane::File::YFileManager pass(object, selections, "bench", boost::function<bool()>());
        for (;;)
        {
            YFileAction action = pass.NextFile("s0");
            const YFileAction::ActionType type = action.GetType();
            if (type == YFileAction::NO_MORE_FILES)
                break;
            if (type == YFileAction::COMMIT_REQUIRED)
                object.m_uncommitted = false;
            if (type == YFileAction::INCLUDE)
            {
                ++included;
                object.m_uncommitted = true;
                if (action.m_isDirectory)
                    object.m_backedUp.insert(action.m_path.AsUnixPath());
            }
        }
    }
    benchmark::DoNotOptimize(included);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * TreeEntries()));
}
BENCHMARK(BM_SecondPass)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

void BM_FindPrintf(benchmark::State& state)
{
    const std::string root = TreeRoot();
    for (auto _ : state)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"find", root, "-mindepth", "1", "-fprintf", "/dev/null", "%p %y %m %D\\n"});
        if (result.exitStatus != 0)
            state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * TreeEntries()));
}
BENCHMARK(BM_FindPrintf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);
} // namespace
