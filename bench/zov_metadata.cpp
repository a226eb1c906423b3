// Describing a tree of small files as a backup does: for each file the
// backup-support library's open (one statx), its metadata (extended
// attributes included) and the SHA-1 of the metadata's compact JSON text,
// files per second. Beside it, in the same run on the same tree, the tools a
// user would take for the same facts: find -printf of type, mode, owner,
// group, size, modification time, device, inode and link count, and
// getfattr -d over the files that have attributes (every tenth). 100,000
// files (2,000 with ZYN_BENCH_BRIEF).
//
// System calls per file: run the library pass and the tools under
// strace -c -f (see the final report for figures).

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/File/Enumerate.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace
{
int FileCount()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 2000 : 100000;
}

struct Tree
{
    Tree()
    {
        const int count = FileCount();
        for (int d = 0; d < count / 1000; ++d)
        {
            const std::string directory = m_dir / ("d" + std::to_string(d));
            ::mkdir(directory.c_str(), 0755);
            for (int f = 0; f < 1000; ++f)
            {
                const std::string path = directory + "/f" + std::to_string(f);
                ZynTest::WriteFile(path, "small file " + std::to_string(f));
                if (f % 10 == 0)
                {
                    m_withAttributes.push_back(path);
                    ZynTest::RunProgram({"setfattr", "-n", "user.tag", "-v", "x", path});
                }
                m_files.push_back(path);
            }
        }
    }
    ZynTest::TempDir m_dir;
    std::vector<std::string> m_files;
    std::vector<std::string> m_withAttributes;
};

const Tree& GetTree()
{
    static const Tree s_tree;
    return s_tree;
}

Backup::YJobPath JobPathOf(const Zyn::File::YPath& path, bool directory)
{
    return Backup::YJobPath::FromFilePath(Backup::YJobPath(), path, directory);
}

void BM_LibraryMetadataAndHash(benchmark::State& state)
{
    const Tree& tree = GetTree();
    std::vector<Zyn::File::YPath> paths;
    for (const std::string& file : tree.m_files)
        paths.emplace_back(file);
    Zyn::Crypto::YSha1Hasher hasher;
    for (auto _ : state)
    {
        for (const Zyn::File::YPath& path : paths)
        {
            Backup::File::YFile file;
            file.Open(Backup::File::YFile::OPEN_MODE_BACKUP, path,
                      Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
            const auto metadata = Backup::File::YMetadataBase::ConstructFromFile(file, &JobPathOf);
            hasher.Update(metadata->GetJSON().AsString(false));
            benchmark::DoNotOptimize(hasher.Finalize());
        }
    }
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * paths.size()), benchmark::Counter::kIsRate);
}

void BM_FindPrintfAndGetfattr(benchmark::State& state)
{
    const Tree& tree = GetTree();
    std::vector<std::string> getfattr = {"getfattr", "--absolute-names", "-d"};
    getfattr.insert(getfattr.end(), tree.m_withAttributes.begin(), tree.m_withAttributes.end());
    for (auto _ : state)
    {
        const ZynTest::ProgramResult find =
            ZynTest::RunProgram({"find", tree.m_dir.Path(), "-type", "f", "-printf",
                                 "%y %m %U %G %s %T@ %D %i %n %p\n"});
        const ZynTest::ProgramResult attributes = ZynTest::RunProgram(getfattr);
        benchmark::DoNotOptimize(find.output.size() + attributes.output.size());
    }
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * tree.m_files.size()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LibraryMetadataAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintfAndGetfattr)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
