// Three backup jobs of four streams each and a restore job run at once over
// loopback sessions through the agent's command service, with the master
// task pool held at five workers and a pre-execute script of ten seconds in
// the begin of the backup of the file-systems object (the other jobs hold
// objects of their own: a job locks its objects). The other jobs open their
// objects and make their first stream requests while the script runs, then
// wait for it to end, so that all fourteen streams run together. Every job
// finishes right,
// and a probe task posted to the master pool every 100 ms starts within
// 250 ms throughout: no worker of the pool is kept waiting for a stream.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/tests/ServiceTestSupport.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/File/FileStatus.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/Uuid.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

namespace
{
using namespace ServiceTest;

constexpr unsigned int kStreams = 4;

Zyn::JSON::YObject Params(const std::string& json)
{
    return Zyn::JSON::YObject(Zyn::YString(json));
}

std::string Quoted(const std::string& key, const std::string& value)
{
    return "\"" + key + "\":\"" + value + "\"";
}

// An object kind of the test tree (a top object: a job locks it).
struct Kind
{
    const char* name;
    unsigned int classId;
    unsigned char subClassId;
};

const Kind kFileSystems{"File Systems", 1814, 7};
const Kind kTreeA{"Tree A", 1820, 7};
const Kind kTreeB{"Tree B", 1820, 8};
const Kind kRestored{"Restored", 1820, 9};

Backup::YJobPath ObjectPath(const Kind& kind)
{
    Backup::YJobPath path;
    path.AppendComponent(Backup::YJobPath::Component(kind.name, "", kind.classId, kind.subClassId));
    return path;
}

std::string PathJson(const Backup::YJobPath& path)
{
    return Zyn::JSON::YValue::Create<Backup::YJobPath>(path)->Stringify(false);
}

// The job path of a directory on disk below the object of kind.
Backup::YJobPath DirectoryPath(const Kind& kind, const std::string& directory)
{
    return Backup::YJobPath::FromFilePath(ObjectPath(kind),
                                          Zyn::File::YPath(Zyn::YString(directory)), true);
}

// An object of a kind of its own whose selection below it is a directory
// tree on disk.
class YTreeObject : public YObject
{
public:
    using YObject::YObject;

    void SetSelection(const Backup::YJobPath& path) override
    {
        if (path.IsEmpty())
        {
            YObject::SetSelection(path);
            return;
        }
        AddDescriptor(Backup::File::YSelectionPathDescriptor(
            path.GetFilesystemPortion(), Zyn::Match::AnyDescriptor(),
            Backup::File::YSelectionDescriptor::RECURSION_TREE,
            Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
    }
};

// The agent's kinds and the tree kinds beside them.
class YTreeFactory : public YClassFactory
{
public:
    YTreeFactory()
    {
        for (const Kind& kind : {kTreeA, kTreeB, kRestored})
        {
            boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
            info->m_name = kind.name;
            info->m_classId = kind.classId;
            info->m_subClassId = kind.subClassId;
            info->m_flags = 2;
            info->m_recoverableErrors = true;
            info->m_className = "Tree";
            m_rootInfo->m_childInfos.push_back(info);
        }
    }

    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "Tree")
            return Own(new YTreeObject(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }
};

// A tree of small files in a few directories and two of several pieces
// (the third job's larger ones span more than one part).
void MakeTree(const std::string& root, unsigned int seed)
{
    ZynTest::RunPython(R"(
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
os.makedirs(root)
for d in range(6):
    sub = os.path.join(root, 'd%d' % d)
    os.mkdir(sub)
    for f in range(25):
        with open(os.path.join(sub, 'f%d' % f), 'wb') as out:
            out.write(rng.randbytes(rng.randrange(0, 6000)))
for name, size in (('big1', 3 << 20), ('big2', (1 << 20) + 17)):
    with open(os.path.join(root, name), 'wb') as out:
        out.write(rng.randbytes(size))
)",
                       "", {root, std::to_string(seed)});
}

// Entry path -> size (0 for a directory), the root included.
std::map<std::string, unsigned long long> Entries(const std::string& root)
{
    std::map<std::string, unsigned long long> entries;
    const std::string listing =
        ZynTest::RunProgram({"find", root, "-printf", "%p\\t%y\\t%s\\n"}).output;
    for (const std::string& line : ZynTest::Lines(listing))
    {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        entries[line.substr(0, first)] =
            line.substr(first + 1, 1) == "f" ? std::stoull(line.substr(second + 1)) : 0;
    }
    return entries;
}

// The master pool's responsiveness: a task posted every 100 ms, the time
// from posting to its start recorded.
class Probe
{
public:
    Probe()
        : m_thread([this] { Run(); })
    {
    }
    ~Probe() { Stop(); }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    long long LongestMs() const { return m_longestMs.load(); }
    unsigned int Started() const { return m_started.load(); }
    unsigned int Posted() const { return m_posted; }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            const auto posted = std::chrono::steady_clock::now();
            ++m_posted;
            lock.unlock();
            Zyn::Thread::YTask::Param param;
            Zyn::Thread::YTask::Submit(
                "probe",
                [this, posted] {
                    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - posted)
                                                 .count();
                    long long longest = m_longestMs.load();
                    while (waited > longest && !m_longestMs.compare_exchange_weak(longest, waited))
                    {
                    }
                    {
                        std::lock_guard<std::mutex> started(m_mutex);
                        ++m_started;
                    }
                    m_changed.notify_all();
                },
                param);
            lock.lock();
            m_changed.wait_until(lock, posted + std::chrono::milliseconds(100),
                                 [this] { return m_stop; });
        }
        // The last probes start before the pool goes.
        m_changed.wait_for(lock, std::chrono::seconds(10),
                           [this] { return m_started.load() == m_posted; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    unsigned int m_posted = 0;
    std::atomic<unsigned int> m_started{0};
    std::atomic<long long> m_longestMs{0};
    std::thread m_thread;
};

// What one job saw; failures as text.
struct JobOutcome
{
    std::mutex mutex;
    std::vector<std::string> failures;
    unsigned long long dataBytes = 0;
    // group_metadata pieces by file_status.
    std::map<std::string, unsigned long long> statuses;

    void Fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(what);
    }
};

// The pieces of one entry as the piece reader gives them for the object of
// kind (unnumbered), its group marked new.
std::vector<boost::shared_ptr<Corvane::Pieces::YPieceBase>> PiecesOf(const std::string& path,
                                                                     const Kind& kind)
{
    auto file = std::make_unique<Backup::File::YFile>();
    file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
               Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
    const boost::shared_ptr<Backup::File::YMetadataBase> metadata =
        Backup::File::YMetadataBase::ConstructFromFile(
            *file, [&kind](Zyn::File::YPath item, bool directory) {
                return Backup::YJobPath::FromFilePath(ObjectPath(kind), item, directory);
            });
    const Zyn::YString hash = PieceTest::QovHashText(metadata->GetJSON().AsString(false));
    Corvane::Pieces::YPieceReader reader(std::move(file), metadata, hash, 1 << 20);
    std::vector<boost::shared_ptr<Corvane::Pieces::YPieceBase>> pieces;
    pieces.push_back(reader.GetMetadataPiece(""));
    if (auto* group = dynamic_cast<Corvane::Pieces::YGroupMetadataPiece*>(pieces.back().get()))
        group->m_fileStatus = Corvane::File::FILE_STATUS_NEW;
    Corvane::Pieces::GetNextPieceStats stats;
    while (boost::shared_ptr<Corvane::Pieces::YPieceBase> piece = reader.GetNextPiece(stats))
        pieces.push_back(piece);
    return pieces;
}

class ManyJobs : public ServiceFixture
{
protected:
    void SetUp() override
    {
        Zyn::Thread::YTaskManager::Param held = Zyn::Thread::GetMasterTaskManagerParam();
        held.maxThreadCount = 5;
        held.strictThreadMaximum = true;
        Zyn::Thread::InitializeTaskLayer(held);
        YServiceCommandManager::SetClassFactoryForTesting(
            []() -> YClassFactory* { return new YTreeFactory(); });
        Configure("configuration", "port", "0");
        ForgetPairing();
        m_client.reset(new Zyn::IO::YService());
        m_client->Initialize(2);
        // The appliance's sessions run their work on a pool of their own, so
        // that only the agent's work counts against the master pool.
        Zyn::Thread::YTaskManager::Param own;
        own.maxThreadCount = 16;
        m_appliancePool.reset(new Zyn::Thread::YTaskManager("Appliance tasks", own));
        Appliance::Get();
        m_service.reset(new YServiceCommandManager());
    }

    void TearDown() override
    {
        Unconfigure("configuration", "preExecuteScript");
        for (const boost::shared_ptr<YSession>& session : m_sessions)
            session->Release();
        m_sessions.clear();
        m_service.reset();
        m_client.reset();
        m_appliancePool.reset();
        ForgetPairing();
        YServiceCommandManager::SetClassFactoryForTesting(boost::function<YClassFactory*()>());
        Zyn::Thread::DeinitializeTaskLayer();
    }

    // A two-way session of the paired appliance on the appliance's pool.
    boost::shared_ptr<YSession> ApplianceSession()
    {
        const boost::shared_ptr<YIo> io =
            m_client->MakeIo<Zyn::IO::YSslIo>(ClientContext(&m_pairing));
        IoTest::Results<IoTest::Outcome> connected;
        io->ConnectAsync("127.0.0.1:" + std::to_string(m_service->GetListeningPort()),
                         IoTest::CollectConnect(connected), IoTest::Ms(10000));
        EXPECT_TRUE(connected.WaitFor(1) && connected.Get().at(0).code == 0);
        const boost::shared_ptr<YSession> session =
            boost::make_shared<YSession>(YSession::RequestHandler(), m_appliancePool.get());
        session->Allocate(io);
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_sessions.push_back(session);
        Zyn::JSON::YObject pid;
        pid.Set<unsigned int>("pid", 4242);
        EXPECT_EQ(Call(*session, "reconnect_session_new", pid).code, 0u);
        return session;
    }

    // The longest call of each method, for the failure text.
    static std::mutex& SlowestMutex()
    {
        static std::mutex s_mutex;
        return s_mutex;
    }
    static std::map<std::string, long long>& Slowest()
    {
        static std::map<std::string, long long> s_slowest;
        return s_slowest;
    }

    // Calls method; a failure is recorded in outcome. Returns whether it
    // succeeded.
    static bool Expect(YSession& session, const std::string& method,
                       const Zyn::JSON::YObject& params, JobOutcome& outcome,
                       Outcome* out = nullptr)
    {
        const auto started = std::chrono::steady_clock::now();
        const Outcome got = Call(session, method, params);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        {
            std::lock_guard<std::mutex> lock(SlowestMutex());
            long long& slowest = Slowest()[method];
            slowest = std::max(slowest, ms);
        }
        if (out != nullptr)
            *out = got;
        if (got.code == 0)
            return true;
        outcome.Fail(method + ": " + std::to_string(got.code) + " " + got.info);
        return false;
    }
    static bool Expect(YSession& session, const std::string& method, const std::string& params,
                       JobOutcome& outcome, Outcome* out = nullptr)
    {
        return Expect(session, method, Params(params), outcome, out);
    }

    // Creates a job and selects directory in it, then begins it; returns
    // the job's and the file-systems object's ids as JSON members, empty
    // on failure.
    std::string BeginJob(YSession& session, const std::string& create, const Kind& kind,
                         const std::string& directory, JobOutcome& outcome)
    {
        Outcome created;
        if (!Expect(session, "job_create", create, outcome, &created))
            return std::string();
        const std::string job = Quoted("job_id", created.result.GetOpt<Zyn::YString>("job_id", ""));
        Outcome id;
        if (!Expect(session, "job_selections_set",
                    "{" + job + ",\"selections\":[" + PathJson(DirectoryPath(kind, directory)) +
                        "]}",
                    outcome) ||
            !Expect(session, "job_begin", "{" + job + "}", outcome) ||
            !Expect(session, "object_id_get",
                    "{" + job + ",\"path\":" + PathJson(ObjectPath(kind)) + "}", outcome, &id))
            return std::string();
        return job + "," + Quoted("object_id", id.result.GetOpt<Zyn::YString>("object_id", ""));
    }

    // One stream's requests until no more files, as the appliance makes
    // them: ids for new groups, a commit when asked and at the end.
    // After its first request the stream waits for gate.
    void Pull(const std::string& object, const std::string& streamId, JobOutcome& outcome,
              std::atomic<unsigned long long>& nextDatabaseId, const std::shared_future<void>& gate)
    {
        const boost::shared_ptr<YSession> session = ApplianceSession();
        const std::string stream = object + "," + Quoted("stream_id", streamId);
        unsigned int maxGroup = 0;
        auto commit = [&] {
            return Expect(*session, "stream_database_commit",
                          "{" + stream + ",\"group_id\":" + std::to_string(maxGroup) + "," +
                              Quoted("commit_id", Zyn::Util::GenerateUuid().GetString()) + "}",
                          outcome);
        };
        for (int request = 0; request < 100000; ++request)
        {
            Outcome got;
            if (!Expect(*session, "stream_pieces_get", "{" + stream + ",\"skip_hashes\":[]}",
                        outcome, &got))
                return;
            Zyn::JSON::YArray ids;
            unsigned long long bytes = 0;
            std::map<std::string, unsigned long long> statuses;
            for (const auto& value : got.result.Get<Zyn::JSON::YArray>("pieces", 15))
            {
                const Zyn::JSON::YObject& piece = value->AsObject();
                const std::string type = piece.Get<Zyn::YString>("piece_type", 15);
                const unsigned int group = piece.Get<unsigned int>("group_id", 15);
                maxGroup = std::max(maxGroup, group);
                if (type == "data")
                    bytes += piece.Get<Zyn::Memory::YHeap<unsigned char>>("data", 15).Size();
                if (type != "group_metadata")
                    continue;
                const std::string status = piece.Get<Zyn::YString>("file_status", 15);
                ++statuses[status];
                if (status == "new")
                {
                    Zyn::JSON::YObject entry;
                    entry.Set<unsigned int>("group_id", group);
                    entry.Set<unsigned long long>("database_id", ++nextDatabaseId);
                    ids.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(entry)));
                }
            }
            {
                std::lock_guard<std::mutex> lock(outcome.mutex);
                outcome.dataBytes += bytes;
                for (const auto& status : statuses)
                    outcome.statuses[status.first] += status.second;
            }
            if (!ids.empty())
            {
                Zyn::JSON::YObject params = Params("{" + stream + "}");
                params.Set<Zyn::JSON::YArray>("database_ids", std::move(ids));
                if (!Expect(*session, "stream_set_database_ids", params, outcome))
                    return;
            }
            if (got.result.GetOpt<bool>("commit_required", false) && !commit())
                return;
            if (got.result.GetOpt<bool>("no_more_files", false))
                break;
            if (request == 0)
                gate.wait();
        }
        commit();
    }

    // A backup job of four streams over root.
    // begun is set once the job has begun; the streams wait for gate after
    // their first request.
    void Backup(const Kind& kind, const std::string& root, JobOutcome& outcome,
                std::promise<void>& begun, const std::shared_future<void>& gate)
    {
        const boost::shared_ptr<YSession> session = ApplianceSession();
        const std::string object =
            BeginJob(*session, R"({"type":"backup","client_id":"many","snapshot_type":"full"})",
                     kind, root, outcome);
        begun.set_value();
        if (object.empty() ||
            !Expect(*session, "object_open", "{" + object + ",\"qov_commits\":[]}", outcome))
            return;
        std::vector<std::string> streams;
        for (unsigned int s = 0; s < kStreams; ++s)
        {
            Outcome created;
            if (!Expect(*session, "stream_create",
                        "{" + object + R"(,"buffer_size":262144,"max_hashes":100,"max_files":20})",
                        outcome, &created))
                return;
            streams.push_back(created.result.GetOpt<Zyn::YString>("stream_id", ""));
        }
        std::atomic<unsigned long long> nextDatabaseId{1000};
        std::vector<std::thread> threads;
        for (const std::string& id : streams)
            threads.emplace_back([&, id] { Pull(object, id, outcome, nextDatabaseId, gate); });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::string& id : streams)
            Expect(*session, "stream_close", "{" + object + "," + Quoted("stream_id", id) + "}",
                   outcome);
        Expect(*session, "object_close", "{" + object + R"(,"backup_succeeded":true})", outcome);
        Expect(*session, "job_destroy", "{" + object.substr(0, object.find(',')) + "}", outcome);
    }

    // A restore job of two streams: source's entries, read by the piece
    // reader and dealt out in turn, restored under target by a rename.
    void Restore(const std::string& source, const std::string& target, JobOutcome& outcome,
                 const std::shared_future<void>& gate)
    {
        const unsigned int streamCount = 2;
        std::vector<std::vector<Zyn::JSON::YArray>> batches(streamCount);
        std::vector<unsigned long long> sequence(streamCount, 1);
        std::vector<unsigned int> group(streamCount, 1);
        unsigned int turn = 0;
        const std::map<std::string, unsigned long long> entries = Entries(source);
        for (const auto& entry : entries)
        {
            const unsigned int s = turn++ % streamCount;
            if (batches[s].empty() || batches[s].back().size() >= 16 * 3)
                batches[s].emplace_back();
            for (const auto& piece : PiecesOf(entry.first, kRestored))
            {
                piece->m_sequenceId = sequence[s]++;
                piece->m_groupId = group[s];
                piece->m_subgroupId = piece->PieceType() == "group_metadata" ? 1 : 2;
                batches[s].back().push_back(
                    Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece->ToJSON()));
            }
            ++group[s];
        }
        const boost::shared_ptr<YSession> session = ApplianceSession();
        const std::string object = BeginJob(*session, R"({"type":"restore","client_id":"many"})",
                                            kRestored, source, outcome);
        if (object.empty() ||
            !Expect(*session, "object_options_set",
                    "{" + object + R"(,"rename_paths":[{"source_is_folder":true,)" +
                        Quoted("source", source) + "," + Quoted("target", target) + "}]}",
                    outcome) ||
            !Expect(*session, "object_open", "{" + object + "}", outcome))
            return;
        std::vector<std::string> streams;
        for (unsigned int s = 0; s < streamCount; ++s)
        {
            Outcome created;
            if (!Expect(*session, "stream_create", "{" + object + "}", outcome, &created))
                return;
            streams.push_back(created.result.GetOpt<Zyn::YString>("stream_id", ""));
        }
        std::vector<std::thread> threads;
        for (unsigned int s = 0; s < streamCount; ++s)
            threads.emplace_back([&, s] {
                const boost::shared_ptr<YSession> own = ApplianceSession();
                batches[s].emplace_back(); // collects the last batch's group errors
                for (Zyn::JSON::YArray& batch : batches[s])
                {
                    Zyn::JSON::YObject params =
                        Params("{" + object + "," + Quoted("stream_id", streams[s]) + "}");
                    params.Set<Zyn::JSON::YArray>("pieces", std::move(batch));
                    Outcome got;
                    if (!Expect(*own, "stream_pieces_send", params, outcome, &got))
                        return;
                    for (const auto& error : got.result.Get<Zyn::JSON::YArray>("group_errors", 15))
                        outcome.Fail("group error " +
                                     std::string(error->AsObject().AsString(false)));
                    gate.wait();
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::string& id : streams)
            Expect(*session, "stream_close", "{" + object + "," + Quoted("stream_id", id) + "}",
                   outcome);
        Expect(*session, "object_close", "{" + object + "}", outcome);
        Expect(*session, "job_destroy", "{" + object.substr(0, object.find(',')) + "}", outcome);
    }

    std::unique_ptr<Zyn::Thread::YTaskManager> m_appliancePool;
    std::mutex m_sessionsMutex;
};

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer an ordinary request's task holds its master-pool
// worker for 150-450 ms on a loaded machine, as long as a worker kept waiting
// for a stream did in the other builds: the probe's wait tells nothing there.
constexpr bool kBoundProbeWait = false;
#else
constexpr bool kBoundProbeWait = true;
#endif

TEST_F(ManyJobs, ThreeBackupsAndARestoreLeaveTheMasterPoolFree)
{
    if (!kBoundProbeWait)
    {
        std::printf("ThreadSanitizer: the probe's wait is printed, not bounded, in this build "
                    "(its ordinary tasks are as long as the waits the bound catches)\n");
    }
    ZynTest::ScopedRecordingLogger log({510, 0x200001e});
    ZynTest::TempDir dir;
    std::vector<std::string> roots;
    for (unsigned int j = 0; j < 3; ++j)
    {
        roots.push_back(dir.Path() + "/tree" + std::to_string(j));
        MakeTree(roots.back(), j + 1);
    }
    const std::string target = dir.Path() + "/restored";
    Configure("configuration", "preExecuteScript", "/usr/bin/sleep 10");
    PairedSession();

    std::vector<JobOutcome> outcomes(4);
    const auto started = std::chrono::steady_clock::now();
    {
        // Master-pool tasks that held their worker long, for the failure
        // text.
        std::mutex longMutex;
        std::string longTasks;
        const boost::shared_ptr<Zyn::Signal::YConnection> watched =
            Zyn::Thread::GetGlobalTaskManager()->GetTaskSignal().Connect(
                [&](const boost::shared_ptr<Zyn::Thread::YTask>& task) {
                    const long long ms =
                        static_cast<long long>(Zyn::Time::YPrecise::Now().GetTicks() -
                                               task->GetServiceTime().GetTicks()) /
                        1000000;
                    if (ms < 150)
                        return;
                    std::lock_guard<std::mutex> lock(longMutex);
                    longTasks +=
                        std::string(task->GetDescription()) + " " + std::to_string(ms) + " ms\n";
                });
        Probe probe;
        std::vector<std::thread> jobs;
        const Kind kinds[] = {kFileSystems, kTreeA, kTreeB};
        // The file-systems job's begin runs the script; the others wait for
        // it after their first stream request.
        std::promise<void> scriptDone;
        std::promise<void> othersBegun[2];
        const std::shared_future<void> gate = scriptDone.get_future().share();
        std::promise<void> none;
        none.set_value();
        const std::shared_future<void> free = none.get_future().share();
        jobs.emplace_back([&] { Backup(kinds[0], roots[0], outcomes[0], scriptDone, free); });
        for (unsigned int j = 1; j < 3; ++j)
            jobs.emplace_back(
                [&, j] { Backup(kinds[j], roots[j], outcomes[j], othersBegun[j - 1], gate); });
        jobs.emplace_back([&] { Restore(roots[0], target, outcomes[3], gate); });
        for (std::thread& job : jobs)
            job.join();
        probe.Stop();
        // Every probe started, none later than 250 ms after it was posted.
        EXPECT_GT(probe.Posted(), 100u);
        EXPECT_EQ(probe.Started(), probe.Posted());
        watched->Disconnect();
        std::lock_guard<std::mutex> lock(longMutex);
        std::string slowest;
        {
            std::lock_guard<std::mutex> slowestLock(SlowestMutex());
            for (const auto& method : Slowest())
                slowest += method.first + " " + std::to_string(method.second) + " ms\n";
        }
        std::printf("Longest probe wait %lld ms\nLong master-pool tasks:\n%sLongest calls:\n%s",
                    probe.LongestMs(), longTasks.c_str(), slowest.c_str());
        if (kBoundProbeWait)
        {
            EXPECT_LE(probe.LongestMs(), 250) << "Long master-pool tasks:\n"
                                              << longTasks << "Longest calls:\n"
                                              << slowest;
        }
    }
    const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    // The script ran its ten seconds, once.
    EXPECT_GE(tookMs, 10000);
    EXPECT_EQ(log->LinesContaining("pre-execute script completed with return code 0").size(), 1u);

    for (unsigned int j = 0; j < 4; ++j)
    {
        SCOPED_TRACE("job " + std::to_string(j));
        std::string failures;
        for (const std::string& failure : outcomes[j].failures)
            failures += failure + "\n";
        EXPECT_TRUE(outcomes[j].failures.empty()) << failures;
    }
    const std::vector<Zyn::YString> verdictLines = log->LinesContaining(" dbId: ");
    for (unsigned int j = 0; j < 3; ++j)
    {
        SCOPED_TRACE("backup " + std::to_string(j));
        // Each entry of the tree was found new exactly once, and all its
        // bytes were sent.
        const std::map<std::string, unsigned long long> entries = Entries(roots[j]);
        std::map<std::string, unsigned int> found;
        for (const Zyn::YString& text : verdictLines)
        {
            const std::string line = text;
            const std::size_t at = line.find("New: ");
            const std::size_t end = line.rfind(" dbId: ");
            if (at == std::string::npos || end == std::string::npos || end < at + 5)
                continue;
            const std::string path = line.substr(at + 5, end - at - 5);
            if (entries.count(path) != 0)
                ++found[path];
        }
        unsigned long long bytes = 0;
        for (const auto& entry : entries)
        {
            EXPECT_EQ(found[entry.first], 1u) << entry.first;
            bytes += entry.second;
        }
        EXPECT_EQ(outcomes[j].dataBytes, bytes);
        EXPECT_GE(outcomes[j].statuses["new"], entries.size());
    }
    // The restored tree equals its source.
    const ZynTest::ProgramResult diff = ZynTest::RunProgram({"diff", "-r", roots[0], target});
    EXPECT_EQ(diff.exitStatus, 0) << diff.output;
}
} // namespace
