// The file-systems object's NextFile over a tree of small files (the
// generator's layout: folders of 100 files of 512 bytes), driven as the
// appliance drives a backup (object_open, streams pulling pieces, database
// ids, commits, close), with one and with four streams:
// - all new (a fresh database) beside `find -printf` of each entry's path,
//   type, mode, owner, size and times with `getfattr -d` of its extended
//   attributes (the facts the object reads);
// - all unchanged (the second backup against the database of the first)
//   beside `rsync -an` of the tree to a copy of it;
// - the peak resident memory of a process making one unchanged backup
//   beside that of `rsync -an` (the object's growth: the ratio).
// The time inside the object is split into open, metadata, hash and
// database (summed over the streams' threads, per file). The tree has
// 100,000 files; ZYN_BENCH_MILLION=1 makes it 1,000,000 (not in the test
// suite's run), ZYN_BENCH_BRIEF (the test suite's run) 300. The tree is made
// once under TMPDIR (or /tmp) by make_tree.py. ZYN_BENCH_REPETITIONS sets
// the repetitions (3).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <boost/make_shared.hpp>

#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YFsContainer.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Util/Uuid.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned long Files()
{
    if (Brief())
        return 300;
    const char* million = std::getenv("ZYN_BENCH_MILLION");
    return million != nullptr && std::strcmp(million, "1") == 0 ? 1000000 : 100000;
}

// ZYN_BENCH_REPETITIONS overrides the default of 3.
int Repetitions()
{
    if (Brief())
        return 1;
    const char* given = std::getenv("ZYN_BENCH_REPETITIONS");
    return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 3;
}

unsigned long long NowNs()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}

// The configuration, database and log directories of the agent.
const std::string& AgentDirectory()
{
    static ZynTest::TempDir s_dir;
    static const std::string s_path = [] {
        const char* given = std::getenv("ZYN_BENCH_AGENT_DIR");
        const Zyn::File::YPath path{Zyn::YString(given != nullptr ? given : s_dir.Path())};
        for (unsigned int id : {3u, 6u, 7u, 9u})
            Zyn::File::SetPathMap(id, path);
        return std::string(path.AsUnixPath());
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
        const std::string root = s_tree->Path() + "/tree";
        const ZynTest::ProgramResult made = ZynTest::RunProgram(
            {"python3", ZYN_BENCH_SOURCE_DIR "/make_tree.py", root, "--small",
             std::to_string(Files()), "--sizes", "512", "--big", "0", "--seed", "7"});
        if (made.exitStatus != 0)
            throw std::runtime_error("make_tree.py failed: " + made.output);
        return root;
    }();
    return s_root;
}

// Nanoseconds spent in each part of the object's per-file work.
struct Phases
{
    std::atomic<unsigned long long> open{0};
    std::atomic<unsigned long long> metadata{0};
    std::atomic<unsigned long long> hash{0};
    std::atomic<unsigned long long> database{0};
    std::atomic<unsigned long long> files{0};
};

Phases& CurrentPhases()
{
    static Phases s_phases;
    return s_phases;
}

// The file-systems object with its per-file work timed: the steps of the
// base's BackupFileOpen, each under its clock, and the change test.
class YTimedFsContainer : public YFsContainer
{
public:
    using YFsContainer::YFsContainer;

    FileOpenInfo BackupFileOpen(const Zyn::YString& streamId, const YFileAction& action) override
    {
        (void)streamId;
        Phases& phases = CurrentPhases();
        unsigned long long at = NowNs();
        std::unique_ptr<Backup::File::YFile> file(new Backup::File::YFile());
        if (action.m_walkEntry)
            file->OpenAt(*action.m_walkEntry);
        else
            file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, action.m_path,
                       Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        const Zyn::File::YPath filePath = file->GetPath();
        unsigned long long now = NowNs();
        phases.open += now - at;
        at = now;
        YObjectBase* self = this;
        boost::shared_ptr<Backup::File::YMetadataBase> metadata =
            Backup::File::YMetadataBase::ConstructFromFile(
                *file, [self](Zyn::File::YPath item, bool isDirectory) {
                    return self->GetJobPathFromFilePath(item, isDirectory);
                });
        FileOpenInfo info;
        const Backup::YJobPath& jobPath = metadata->GetJobPath(0);
        info.isDirectory = !jobPath.IsEmpty() && jobPath.GetLeaf().m_classId == 1538;
        const Zyn::YString text = metadata->GetJSON().AsString(false);
        file->GetAttributes();
        const unsigned long long size = file->GetSize();
        now = NowNs();
        phases.metadata += now - at;
        at = now;
        Zyn::Crypto::YQovHasher hasher;
        hasher.Update(text);
        info.metadataHash = hasher.Finalize().AsHex();
        info.metadataSize = text.size();
        now = NowNs();
        phases.hash += now - at;
        const unsigned int partSize =
            size < GetLargeFileSizeThreshold() ? GetSmallFilePartSize() : GetLargeFilePartSize();
        info.pieceReader =
            CreatePieceReader(std::unique_ptr<Backup::File::IFileIo>(file.release()), metadata,
                              info.metadataHash, partSize, TestForceFileReadError(filePath));
        ++phases.files;
        return info;
    }

    std::pair<unsigned int, unsigned long long> CheckChanged(const Zyn::YString& streamId,
                                                             const FileOpenInfo& info,
                                                             YFileAction& action) override
    {
        const unsigned long long at = NowNs();
        const std::pair<unsigned int, unsigned long long> result =
            YFsContainer::CheckChanged(streamId, info, action);
        CurrentPhases().database += NowNs() - at;
        return result;
    }
};

class YTimedFactory : public YClassFactory
{
public:
    YTimedFactory()
    {
        m_rootInfo->m_childInfos.clear();
        boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
        info->m_name = "File Systems";
        info->m_classId = 1814;
        info->m_subClassId = 7;
        info->m_className = "YFsContainer";
        info->m_restoreOrder = 15000;
        info->m_recoverableErrors = true;
        info->m_flags = 2;
        m_rootInfo->m_childInfos.push_back(info);
    }
    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "YFsContainer")
            return Own(new YTimedFsContainer(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }
};

Zyn::IO::YCommand::Ptr Request(const std::string& method, const std::string& params)
{
    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest(method);
    request->SetCommandId("1");
    request->Put("params", Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
                               Zyn::JSON::YObject(Zyn::YString(params))));
    return request;
}

std::string Quoted(const std::string& key, const std::string& value)
{
    return "\"" + key + "\":\"" + value + "\"";
}

// The appliance's side of one client's backups of the tree: the commit
// records between backups and a database id counter.
class Appliance
{
public:
    // One backup job with streams pulling until no more files; returns the
    // number of groups sent. Raises what fails.
    unsigned long long Backup(unsigned int streams)
    {
        YTimedFactory factory;
        YObjectLockManager locks;
        YJobBackup job(factory, locks, "bench", YJobBase::SNAP_MODE_FULL);
        m_sessionTime = job.GetSessionTime();
        job.SetupRootContainer();
        Backup::YJobPath path;
        path.AppendComponent(Backup::YJobPath::Component("File Systems", "", 1814, 7));
        const std::string root = TreeRoot();
        std::string::size_type start = 1;
        while (start < root.size())
        {
            std::string::size_type end = root.find('/', start);
            if (end == std::string::npos)
                end = root.size();
            path.AppendComponent(Backup::YJobPath::Component(root.substr(start, end - start), "",
                                                             Backup::YJobPath::CLASS_DIRECTORY, 0));
            start = end + 1;
        }
        job.SetSelection(path);
        job.Begin();
        boost::shared_ptr<YObject> object;
        for (const auto& child : job.GetRootContainer()->Iterate(true))
            if (std::string(child->GetName()) == "File Systems")
                object = child;
        const std::string objectId = Quoted("object_id", std::string(object->GetObjectId()));
        auto run = [&](const std::string& method, const std::string& params) {
            Zyn::IO::YCommand::Ptr request = Request(method, "{" + objectId + params + "}");
            Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
            job.ServiceCommand(method.substr(0, method.find('_')), nullptr, request, reply);
            return reply;
        };
        std::string commits;
        for (const std::string& record : m_records)
            commits += (commits.empty() ? "" : ",") + record;
        run("object_open", ",\"qov_commits\":[" + commits + "]");
        std::vector<std::string> ids;
        for (unsigned int s = 0; s < streams; ++s)
            ids.push_back(std::string(
                run("stream_create", R"(,"buffer_size":1048576,"max_hashes":1000,"max_files":500)")
                    ->GetReplyResult<Zyn::YString>("stream_id")));
        std::mutex mutex;
        std::vector<std::string> records;
        std::string failure;
        std::atomic<unsigned long long> groups{0};
        std::vector<std::thread> threads;
        for (const std::string& id : ids)
            threads.emplace_back([&, id] {
                try
                {
                    const std::string record = Pull(run, id, job.GetSessionTime(), groups);
                    std::lock_guard<std::mutex> lock(mutex);
                    records.push_back(record);
                }
                catch (const Zyn::Exception::YError& error)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    failure += std::string(error.GetSummary()) + "\n";
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::string& id : ids)
            run("stream_close", "," + Quoted("stream_id", id));
        run("object_close", R"(,"backup_succeeded":true)");
        job.GetRootContainer()->Deinitialize();
        if (!failure.empty())
            throw std::runtime_error(failure);
        m_records = records;
        return groups.load();
    }

    const std::vector<std::string>& GetRecords() const { return m_records; }
    // The session time of the last backup, in wall-clock seconds.
    unsigned long long GetSessionTime() const { return m_sessionTime; }
    void SetRecords(std::vector<std::string> records) { m_records = std::move(records); }

private:
    template <class Run>
    std::string Pull(Run& run, const std::string& id, unsigned long long sessionTime,
                     std::atomic<unsigned long long>& groups)
    {
        const std::string stream = "," + Quoted("stream_id", id);
        unsigned int maxGroup = 0;
        std::string record;
        auto commit = [&] {
            const std::string commitId = std::string(Zyn::Util::GenerateUuid().GetString());
            run("stream_database_commit", stream + ",\"group_id\":" + std::to_string(maxGroup) +
                                              "," + Quoted("commit_id", commitId));
            record = R"({"backup_session_time":)" + std::to_string(sessionTime) + stream + "," +
                     Quoted("commit_id", commitId) + "}";
        };
        for (;;)
        {
            const Zyn::IO::YCommand::Ptr reply =
                run("stream_pieces_get", stream + ",\"skip_hashes\":[]");
            Zyn::JSON::YArray databaseIds;
            for (const auto& value : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
            {
                const Zyn::JSON::YObject& piece = value->AsObject();
                const unsigned int group = piece.Get<unsigned int>("group_id", 15);
                maxGroup = std::max(maxGroup, group);
                if (piece.Get<Zyn::YString>("piece_type", 15) != "group_metadata")
                    continue;
                ++groups;
                const std::string status = piece.Get<Zyn::YString>("file_status", 15);
                if (status == "new" || status == "dir_to_file" || status == "file_to_dir")
                {
                    Zyn::JSON::YObject entry;
                    entry.Set<unsigned int>("group_id", group);
                    entry.Set<unsigned long long>("database_id", ++m_nextDatabaseId);
                    databaseIds.push_back(
                        Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(entry)));
                }
            }
            if (!databaseIds.empty())
            {
                std::string ids = "[";
                for (const auto& entry : databaseIds)
                    ids += (ids.size() > 1 ? "," : "") + std::string(entry->Stringify(false));
                run("stream_set_database_ids", stream + ",\"database_ids\":" + ids + "]");
            }
            if (reply->GetReplyResult<bool>("commit_required"))
                commit();
            if (reply->GetReplyResult<bool>("no_more_files"))
                break;
        }
        commit();
        return record;
    }

    std::vector<std::string> m_records;
    unsigned long long m_sessionTime = 0;
    std::atomic<unsigned long long> m_nextDatabaseId{1000};
};

// The task layer for the whole run, ended at exit. OpenSSL reads its
// configuration on first use, and the thread that happens to do so keeps an
// error state that OpenSSL never frees: read here, on the main thread, rather
// than on the first worker that hashes.
void TaskLayer()
{
    struct Layer
    {
        Layer()
        {
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
            Zyn::Thread::InitializeTaskLayer();
        }
        ~Layer() { Zyn::Thread::DeinitializeTaskLayer(); }
    };
    static const Layer s_layer;
}

void ReportPhases(benchmark::State& state, const Phases& phases)
{
    const double files = static_cast<double>(phases.files.load() ? phases.files.load() : 1);
    state.counters["open_us"] = phases.open.load() / files / 1000.0;
    state.counters["metadata_us"] = phases.metadata.load() / files / 1000.0;
    state.counters["hash_us"] = phases.hash.load() / files / 1000.0;
    state.counters["database_us"] = phases.database.load() / files / 1000.0;
}

void ResetPhases()
{
    Phases& phases = CurrentPhases();
    phases.open = phases.metadata = phases.hash = phases.database = phases.files = 0;
}

// Every entry new: a fresh database each iteration.
void BM_NextFileAllNew(benchmark::State& state)
{
    AgentDirectory();
    TreeRoot();
    TaskLayer();
    const unsigned int streams = static_cast<unsigned int>(state.range(0));
    unsigned long long groups = 0;
    ResetPhases();
    for (auto _ : state)
    {
        state.PauseTiming();
        ZynTest::RunProgram({"sh", "-c", "rm -f \"$0\"/*.db*", AgentDirectory()});
        Appliance appliance;
        state.ResumeTiming();
        try
        {
            groups += appliance.Backup(streams);
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(groups));
    ReportPhases(state, CurrentPhases());
    state.SetLabel(std::to_string(streams) + " streams, all new");
}
BENCHMARK(BM_NextFileAllNew)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every entry unchanged: one backup first, then the timed ones against its
// database.
void BM_NextFileAllUnchanged(benchmark::State& state)
{
    AgentDirectory();
    TreeRoot();
    TaskLayer();
    const unsigned int streams = static_cast<unsigned int>(state.range(0));
    ZynTest::RunProgram({"sh", "-c", "rm -f \"$0\"/*.db*", AgentDirectory()});
    Appliance appliance;
    try
    {
        appliance.Backup(streams);
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
        return;
    }
    ResetPhases();
    unsigned long long entries = 0;
    for (auto _ : state)
    {
        try
        {
            appliance.Backup(streams);
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            return;
        }
        entries += CurrentPhases().files.load();
    }
    state.SetItemsProcessed(static_cast<int64_t>(Files()) * state.iterations());
    ReportPhases(state, CurrentPhases());
    state.SetLabel(std::to_string(streams) + " streams, all unchanged");
}
BENCHMARK(BM_NextFileAllUnchanged)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// find -printf of the facts the object reads, with getfattr -d of every
// entry's attributes.
void BM_FindAndGetfattr(benchmark::State& state)
{
    const std::string root = TreeRoot();
    for (auto _ : state)
    {
        const ZynTest::ProgramResult listed = ZynTest::RunProgram(
            {"sh", "-c",
             "find \"$0\" -printf '%p %y %m %U %G %s %A@ %T@ %C@ %i %n\\n' > /dev/null && "
             "getfattr -R -d -m - -P \"$0\" > /dev/null 2>&1; true",
             root});
        if (listed.exitStatus != 0)
            state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(Files()) * state.iterations());
    state.SetLabel("find -printf + getfattr -d");
}
BENCHMARK(BM_FindAndGetfattr)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The copy rsync compares against, made once.
const std::string& RsyncCopy()
{
    static std::unique_ptr<ZynTest::TempDir> s_copy;
    static const std::string s_path = [] {
        s_copy.reset(new ZynTest::TempDir());
        const std::string copy = s_copy->Path() + "/copy";
        ZynTest::RunProgram({"rsync", "-a", TreeRoot() + "/", copy + "/"});
        return copy;
    }();
    return s_path;
}

void BM_RsyncDryRunUnchanged(benchmark::State& state)
{
    const std::string copy = RsyncCopy();
    for (auto _ : state)
    {
        const ZynTest::ProgramResult synced =
            ZynTest::RunProgram({"rsync", "-an", TreeRoot() + "/", copy + "/"});
        if (synced.exitStatus != 0)
            state.SkipWithError("rsync failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(Files()) * state.iterations());
    state.SetLabel("rsync -an to a copy");
}
BENCHMARK(BM_RsyncDryRunUnchanged)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peak resident memory (KiB) of the largest process program ran, and its
// output: Python's RUSAGE_CHILDREN after it ended.
std::pair<long, std::string> ProgramPeakKiB(const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {
        "python3", "-c",
        "import resource, subprocess, sys\n"
        "done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE)\n"
        "sys.stdout.write(done.stdout.decode('utf-8', 'replace'))\n"
        "print('PEAK %d %d' % (done.returncode, "
        "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    const std::string output = ZynTest::RunProgram(wrapped).output;
    const std::string::size_type at = output.rfind("PEAK ");
    if (at == std::string::npos)
        return {0, output};
    int code = -1;
    long peak = 0;
    if (std::sscanf(output.c_str() + at, "PEAK %d %ld", &code, &peak) != 2 || code != 0)
        return {0, output};
    return {peak, output.substr(0, at)};
}

// This program's path.
std::string SelfPath()
{
    char path[4096];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// The measured unchanged backup, run alone in a process of its own (this
// program, asked for it by ZYN_BENCH_MEMORY_CHILD holding the commit
// records): prints the process's peak before and after it.
void MemoryChild(benchmark::State& state)
{
    const char* records = std::getenv("ZYN_BENCH_MEMORY_CHILD");
    AgentDirectory();
    TreeRoot();
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    const long before = usage.ru_maxrss;
    for (auto _ : state)
    {
        Appliance appliance;
        std::vector<std::string> list;
        std::string text = records != nullptr ? records : "";
        std::string::size_type start = 0;
        while (start < text.size())
        {
            std::string::size_type end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            list.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        appliance.SetRecords(list);
        TaskLayer();
        try
        {
            appliance.Backup(static_cast<unsigned int>(state.range(0)));
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            return;
        }
    }
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("CHILD %ld %ld\n", before, usage.ru_maxrss);
    std::fflush(stdout);
}

const bool s_memoryChild = [] {
    if (std::getenv("ZYN_BENCH_MEMORY_CHILD") != nullptr)
        benchmark::RegisterBenchmark("MemoryChild", MemoryChild)->Arg(1)->Arg(4)->Iterations(1);
    return true;
}();

// The object's peak memory in an unchanged backup, in a process of its own,
// beside rsync -an's. A first backup in this process fills the database.
void BM_PeakMemoryUnchanged(benchmark::State& state)
{
    if (std::getenv("ZYN_BENCH_MEMORY_CHILD") != nullptr)
    {
        state.SkipWithError("the child measures only");
        return;
    }
    AgentDirectory();
    TreeRoot();
    TaskLayer();
    const std::string copy = RsyncCopy();
    const unsigned int streams = static_cast<unsigned int>(state.range(0));
    long before = 0;
    long after = 0;
    long peak = 0;
    long rsync = 0;
    for (auto _ : state)
    {
        ZynTest::RunProgram({"sh", "-c", "rm -f \"$0\"/*.db*", AgentDirectory()});
        Appliance appliance;
        try
        {
            appliance.Backup(streams);
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            return;
        }
        std::string records;
        for (const std::string& record : appliance.GetRecords())
            records += record + "\n";
        // The child is a new agent process: its job's session time is the
        // wall clock's second, and an object whose database holds a backup of
        // that second or later refuses it. Several backups in this process
        // within one second can have moved the session time ahead.
        while (static_cast<unsigned long long>(std::time(nullptr)) <= appliance.GetSessionTime())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::setenv("ZYN_BENCH_MEMORY_CHILD", records.c_str(), 1);
        ::setenv("ZYN_BENCH_AGENT_DIR", AgentDirectory().c_str(), 1);
        ::setenv("ZYN_BENCH_TREE", TreeRoot().c_str(), 1);
        const std::pair<long, std::string> child = ProgramPeakKiB(
            {SelfPath(), "--benchmark_filter=^MemoryChild/" + std::to_string(streams) + "/"});
        ::unsetenv("ZYN_BENCH_MEMORY_CHILD");
        const std::string::size_type at = child.second.find("CHILD ");
        if (child.first == 0 || at == std::string::npos ||
            std::sscanf(child.second.c_str() + at, "CHILD %ld %ld", &before, &after) != 2)
        {
            state.SkipWithError(("the measured backup failed: " + child.second).c_str());
            return;
        }
        peak = child.first;
        rsync = ProgramPeakKiB({"rsync", "-an", TreeRoot() + "/", copy + "/"}).first;
    }
    state.counters["ours_peak_KiB"] = static_cast<double>(peak);
    state.counters["ours_growth_KiB"] = static_cast<double>(after - before);
    state.counters["rsync_peak_KiB"] = static_cast<double>(rsync);
    state.counters["peak_ratio"] = rsync != 0 ? static_cast<double>(peak) / rsync : 0.0;
    state.SetLabel(std::to_string(streams) + " streams, " + std::to_string(Files()) +
                   " files, peak memory beside rsync -an");
}
BENCHMARK(BM_PeakMemoryUnchanged)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
