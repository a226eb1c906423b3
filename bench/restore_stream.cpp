// Restoring the benchmark tree (bench/make_tree.py, default layout) from
// pieces made beforehand, through one and four restore streams of one
// object (each stream's batches on its own thread, as the appliance drives
// them), data checks and FinishRestore (one syncfs per file system)
// included, beside cp -a and tar -xf of the same tree into a fresh
// directory, each followed by sync -f of the target, in the same run. MB/s
// counts the files' bytes, files/s the tree's files. The batches' JSON is
// rebuilt outside the timing before each run (reading a data piece takes
// its bytes). Set ZYN_BENCH_TREE to restore an existing tree instead;
// ZYN_BENCH_BRIEF (the test suite's run) makes a tree of 500 small files.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Corvane/File/Unix/YFileRestoreMixin.h"
#include "Corvane/File/YRestoreStreamBase.h"
#include "Corvane/Pieces/Pieces.h"
#include <boost/make_shared.hpp>

#include "Zyn/Crypto/YQovHasher.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane;

// Reads the whole file into memory, as Prepare needs the complete bytes for both the piece hashes
// and the hash in the end piece.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Looked up once and then kept. The first call can come from Repetitions() while the benchmarks
// are being registered, before main, so the variable must be set in the environment the program
// starts with.
bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

// ZYN_BENCH_REPETITIONS overrides the count (a quick look at a large tree).
int Repetitions()
{
    const char* given = std::getenv("ZYN_BENCH_REPETITIONS");
    // Zero, negative numbers and text that does not start with a number fall through to the
    // default.
    if (given != nullptr && std::atoi(given) > 0)
        return std::atoi(given);
    return Brief() ? 1 : 5;
}

constexpr std::size_t kPieceSize = 1 << 20;
constexpr std::size_t kBatchBytes = 8 << 20;
// Closes batches that the byte limit would not: directories and empty files add no bytes, and 200
// files of 32 KiB come to only 6.25 MiB.
constexpr std::size_t kBatchGroups = 200;

// Serves both as the callback that names each entry in its metadata and as the maker of the source
// and target roots in YBenchRestore. All three must start from the same base component, or the
// rename would be working on unrelated paths.
Backup::YJobPath JobPathOf(const Zyn::File::YPath& path, bool directory)
{
    Backup::YJobPath base;
    base += Backup::YJobPath::Component("File Systems", "", 1814, 7);
    return Backup::YJobPath::FromFilePath(base, path, directory);
}

// One directory for the whole process. The generated tree, the archive and the three targets are
// all placed in it, so their names must stay distinct.
const ZynTest::TempDir& Scratch()
{
    static ZynTest::TempDir s_scratch;
    return s_scratch;
}

const std::string& TreeRoot()
{
    static const std::string s_root = [] {
        const char* given = std::getenv("ZYN_BENCH_TREE");
        // An empty value counts as unset. A given tree is used where it lies and is only read.
        if (given != nullptr && *given != '\0')
            return std::string(given);
        const std::string root = Scratch() / "tree";
        const char* script = ZYN_BENCH_SOURCE_DIR "/make_tree.py";
        std::vector<std::string> argv = {"python3", script, root};
        if (Brief())
            argv.insert(argv.end(), {"--small", "500", "--big", "0"});
        // Nothing here can be measured without a tree, so a failed script ends the process instead
        // of giving rates for a partial one.
        if (ZynTest::RunProgram(argv).exitStatus != 0)
            std::abort();
        return root;
    }();
    return s_root;
}

// The object as far as restore goes: the tree's root renamed to the target.
class YBenchRestore : public File::YFileRestoreMixin
{
public:
    // Warnings go to a callback that drops them, which is why GetAndClearRestoreWarnings has none
    // to hand back.
    YBenchRestore(const std::string& source, const std::string& target)
        : File::YFileRestoreMixin([](YWarning::Code, std::vector<Zyn::YString>) {})
        , m_source(JobPathOf(Zyn::File::YPath(source), true))
        , m_target(JobPathOf(Zyn::File::YPath(target), true))
    {
    }
    Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) override
    {
        // The pieces carry the source tree's paths, so each run can send the same prepared pieces
        // and have them land under its target. An empty path is returned when RenamePath reports
        // false.
        return metadata.RenamePath(m_source, m_target) ? m_target : Backup::YJobPath();
    }
    Zyn::File::YPath GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const override
    {
        return jobPath.GetFilesystemPortion();
    }
    bool IsRecoverableRestoreFileError(const Backup::YJobPath&,
                                       const Zyn::Exception::YError&) override
    {
        // No error is accepted as recoverable: a run that passed over files would show a rate for
        // work it had not done.
        return false;
    }
    Backup::YJobPath ConvertLegacyRestorePath(const Zyn::File::YPath&, bool) const override
    {
        return Backup::YJobPath();
    }
    std::vector<YWarning> GetAndClearRestoreWarnings() override { return {}; }

private:
    Backup::YJobPath m_source;
    Backup::YJobPath m_target;
};

Zyn::Crypto::Hash<36u> HashOf(const void* data, std::size_t size)
{
    Zyn::Crypto::YQovHasher hasher;
    if (size != 0)
        hasher.Update(data, size);
    return hasher.Finalize();
}

// One stream's pieces, in batches.
typedef std::vector<std::vector<boost::shared_ptr<Pieces::YPieceBase>>> StreamPieces;

// Indexed by stream, then batch, then piece. The byte count covers file contents only, without
// metadata or JSON, and the file count includes empty files but no directories.
struct Prepared
{
    std::vector<StreamPieces> streams;
    unsigned long long bytes = 0;
    unsigned long long files = 0;
};

// The tree's entries as pieces: directories on the first stream, files
// dealt out over all of them.
Prepared Prepare(unsigned int streamCount)
{
    Prepared prepared;
    prepared.streams.resize(streamCount);
    struct Cursor
    {
        // Sequence and group numbers run on through all batches of a stream, and each stream has
        // its own. Only the two batch totals start again with a new batch.
        unsigned long long sequence = 1;
        unsigned int group = 1;
        std::size_t batchBytes = 0;
        std::size_t batchGroups = 0;
    };
    std::vector<Cursor> cursors(streamCount);
    // find lists a directory before what is in it, so the first stream gets parents before their
    // children. Files on the other streams have no fixed order against those directories, as the
    // streams run concurrently. The doubled backslash leaves the newline escape for find to
    // interpret.
    const std::string listing =
        ZynTest::RunProgram({"find", TreeRoot(), "-mindepth", "1", "-printf", "%y %p\\n"}).output;
    unsigned int next = 0;
    for (const std::string& line : ZynTest::Lines(listing))
    {
        // The shortest useful line is a type letter, a space and one character of path.
        if (line.size() < 3)
            continue;
        const bool directory = line[0] == 'd';
        const std::string path = line.substr(2);
        // Directories do not advance the counter, so files stay evenly dealt: with four streams
        // the first and fifth file both go to stream 0.
        const unsigned int index = directory ? 0 : next++ % streamCount;
        Cursor& cursor = cursors[index];
        StreamPieces& stream = prepared.streams[index];
        // The limits are tested before an entry is added, never within one, so a group is not
        // split over two batches. A batch may therefore pass 8 MiB: one holding 7 MiB still takes
        // a file of 30 MiB and ends at 37 MiB.
        if (stream.empty() || cursor.batchBytes >= kBatchBytes ||
            cursor.batchGroups >= kBatchGroups)
        {
            stream.emplace_back();
            cursor.batchBytes = 0;
            cursor.batchGroups = 0;
        }
        auto& batch = stream.back();
        Backup::File::YFile file;
        file.Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
                  Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        const auto metadata = Backup::File::YMetadataBase::ConstructFromFile(file, &JobPathOf);
        const std::string text = metadata->GetJSON().AsString(false);
        const std::string bytes = directory ? std::string() : ReadFile(path);
        Zyn::Crypto::YQovHasher metadataHasher;
        metadataHasher.Update(text.data(), text.size());
        // The metadata is stream 1 of the group and the file's data stream 2. The bytes.empty()
        // flag is true exactly when no data pieces follow in this group, as for directories and
        // empty files.
        auto group = boost::make_shared<Pieces::YGroupMetadataPiece>(
            cursor.sequence++, cursor.group, 1, 0, metadata->GetJSON(),
            Pieces::HashText(metadataHasher.Finalize()), bytes.empty(), "");
        group->m_fileStatus = File::FILE_STATUS_NEW;
        batch.push_back(group);
        if (!bytes.empty())
        {
            batch.push_back(boost::make_shared<Pieces::YStreamBeginPiece>(
                cursor.sequence++, cursor.group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "",
                bytes.size()));
            // A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; with the metadata, begin and end
            // pieces its group takes six sequence numbers.
            for (std::size_t at = 0; at < bytes.size(); at += kPieceSize)
            {
                const std::size_t size = std::min(kPieceSize, bytes.size() - at);
                // The piece takes over its buffer by move, so each one needs a copy of its own
                // part of the file.
                Zyn::Memory::YHeap<unsigned char> heap(size);
                std::memcpy(heap.Cast<unsigned char>(), bytes.data() + at, size);
                batch.push_back(boost::make_shared<Pieces::YDataPiece>(
                    cursor.sequence++, cursor.group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                    HashOf(bytes.data() + at, size), std::move(heap)));
            }
            // This hash and size cover the whole file, while each data piece has the hash of its
            // own bytes.
            batch.push_back(boost::make_shared<Pieces::YStreamEndPiece>(
                cursor.sequence++, cursor.group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                HashOf(bytes.data(), bytes.size()), bytes.size(), true));
            prepared.bytes += bytes.size();
            ++prepared.files;
        }
        else if (!directory)
            ++prepared.files;
        ++cursor.group;
        ++cursor.batchGroups;
        cursor.batchBytes += bytes.size();
    }
    return prepared;
}

// Built on first use, which reads the entire tree into memory, so callers must ask before their
// timed loop. References stay valid when another stream count is added, because std::map does not
// move its elements. There is no lock: call it from the benchmark's thread only.
const Prepared& PreparedFor(unsigned int streams)
{
    static std::map<unsigned int, Prepared> s_prepared;
    auto found = s_prepared.find(streams);
    if (found == s_prepared.end())
        found = s_prepared.emplace(streams, Prepare(streams)).first;
    return found->second;
}

void SetRates(benchmark::State& state, const Prepared& prepared)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prepared.bytes));
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * prepared.files), benchmark::Counter::kIsRate);
}

// With -f a missing path is no error, so this also serves the first run, when there is no target
// yet.
void Remove(const std::string& path)
{
    ZynTest::RunProgram({"rm", "-rf", path});
}

void BM_RestoreStreams(benchmark::State& state)
{
    const unsigned int streamCount = static_cast<unsigned int>(state.range(0));
    const Prepared& prepared = PreparedFor(streamCount);
    const std::string target = Scratch() / "restored";
    // The requests are the harness's: made and freed outside the timing.
    std::vector<std::vector<Zyn::JSON::YArray>> json;
    for (auto _ : state)
    {
        state.PauseTiming();
        Remove(target);
        // Frees the previous run's arrays while the clock is stopped.
        json.assign(streamCount, std::vector<Zyn::JSON::YArray>());
        for (unsigned int s = 0; s < streamCount; ++s)
            for (const auto& batch : prepared.streams[s])
            {
                Zyn::JSON::YArray array;
                for (const auto& piece : batch)
                    array.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece->ToJSON()));
                json[s].push_back(std::move(array));
            }
        state.ResumeTiming();

        // One object shared by all the stream threads. It is declared before them and they are
        // joined before it goes away, since each stream works on it by reference.
        YBenchRestore restore(TreeRoot(), target);
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        // The index is copied because the loop changes it while threads run; the rest is captured
        // by reference and outlives the join.
        for (unsigned int s = 0; s < streamCount; ++s)
            threads.emplace_back([&, s] {
                File::YRestoreStream stream("rs" + std::to_string(s), restore, {});
                // An exception leaving a thread's function would terminate the process, so it is
                // turned into the flag. It ends this stream's remaining batches, whereas a
                // non-empty result sets the flag and carries on.
                try
                {
                    for (const auto& batch : json[s])
                        if (!stream.SendPiecesBackground(batch).empty())
                            failed = true;
                }
                catch (const Zyn::Exception::YError&)
                {
                    failed = true;
                }
            });
        // All streams must be finished and destroyed before FinishRestore, which then runs once
        // for the whole object and within the timing.
        for (auto& thread : threads)
            thread.join();
        restore.FinishRestore();
        if (failed)
            state.SkipWithError("a group failed");
    }
    SetRates(state, prepared);
}
// Wall time is needed here, as the work is done on other threads and the main thread's CPU time
// would miss it.
BENCHMARK(BM_RestoreStreams)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

void BM_CpA(benchmark::State& state)
{
    // Only the byte and file totals are used, so that the rates are worked out over the same
    // figures as the restore's.
    const Prepared& prepared = PreparedFor(1);
    const std::string target = Scratch() / "copied";
    for (auto _ : state)
    {
        state.PauseTiming();
        // The target has to be absent: cp -a into an existing directory would put the tree one
        // level deeper, inside it.
        Remove(target);
        state.ResumeTiming();
        if (ZynTest::RunProgram({"cp", "-a", TreeRoot(), target}).exitStatus != 0 ||
            ZynTest::RunProgram({"sync", "-f", target}).exitStatus != 0)
            state.SkipWithError("cp -a failed");
    }
    SetRates(state, prepared);
}
BENCHMARK(BM_CpA)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

void BM_TarExtract(benchmark::State& state)
{
    const Prepared& prepared = PreparedFor(1);
    const std::string archive = Scratch() / "tree.tar";
    // Packed once, before any timing, and reused by every repetition. Archiving "." keeps the
    // names relative, so the tree unpacks straight into the target.
    static const bool s_archived =
        ZynTest::RunProgram({"tar", "-cf", archive, "-C", TreeRoot(), "."}).exitStatus == 0;
    const std::string target = Scratch() / "extracted";
    for (auto _ : state)
    {
        state.PauseTiming();
        // Unlike cp, tar -C needs its directory to exist, so an empty one is made afresh while the
        // clock is stopped.
        Remove(target);
        ::mkdir(target.c_str(), 0755);
        state.ResumeTiming();
        if (!s_archived ||
            ZynTest::RunProgram({"tar", "-xf", archive, "-C", target}).exitStatus != 0 ||
            ZynTest::RunProgram({"sync", "-f", target}).exitStatus != 0)
            state.SkipWithError("tar -xf failed");
    }
    SetRates(state, prepared);
}
BENCHMARK(BM_TarExtract)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);
} // namespace
