// Listing pages of the file-systems object: pages of 1,000 entries over one
// directory of 100,000 files, as "job_listing_enumerate" asks for them (each
// page lists the directory from its start and passes over the skipped
// entries), beside one `find -maxdepth 1 -printf` of the whole directory with
// each entry's name and type, in the same run on the same directory. The
// first, middle and last pages are timed; the aim is a slowest page within
// twice the find. ZYN_BENCH_BRIEF (the test suite's run) shrinks the
// directory to 2,000 files and runs each side once.
//
// Also the latency of "stream_close" through the job's later reply, as the
// agent service sends it: from the command (no other holder) or from the
// moment the last other holder lets go, to the reply. The aim is under 10 ms,
// a hundredth of the one-second poll a close once waited in; beside it, one
// wake of a waiting thread by a condition variable and its answer, the floor
// any hand-over between threads pays. Medians and 99th percentiles in
// microseconds as counters.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YFsContainer.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
constexpr unsigned long kPageSize = 1000;

bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned long Entries()
{
    return Brief() ? 2000 : 100000;
}

int Repetitions()
{
    return Brief() ? 1 : 7;
}

const std::string& Directory()
{
    static std::unique_ptr<ZynTest::TempDir> s_dir;
    static const std::string s_path = [] {
        s_dir.reset(new ZynTest::TempDir());
        for (unsigned long i = 0; i < Entries(); ++i)
            ZynTest::WriteFile(s_dir->Path() + "/file" + std::to_string(i) + ".dat", "x");
        return s_dir->Path();
    }();
    return s_path;
}

// The agent's file-systems kind alone below the root.
class YListingFactory : public YClassFactory
{
public:
    YListingFactory()
    {
        m_rootInfo->m_childInfos.clear();
        boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
        info->m_name = "File Systems";
        info->m_classId = 1814;
        info->m_subClassId = 7;
        info->m_className = "YFsContainer";
        info->m_restoreOrder = 15000;
        m_rootInfo->m_childInfos.push_back(info);
    }
    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "YFsContainer")
            return Own(new YFsContainer(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }
};

// A listing job with the whole file-systems object selected and begun, and
// the job path of the directory.
struct Listing
{
    Listing()
        : job(factory, locks, "bench")
    {
        job.SetupRootContainer();
        Backup::YJobPath whole;
        whole.AppendComponent(Backup::YJobPath::Component("File Systems", "", 1814, 7));
        job.SetSelection(whole);
        for (const auto& object : job.GetRootContainer()->Iterate(true))
            object->ListingBegin();
        path = whole;
        const std::string directory = Directory();
        std::string::size_type start = 1;
        while (start < directory.size())
        {
            std::string::size_type end = directory.find('/', start);
            if (end == std::string::npos)
                end = directory.size();
            path.AppendComponent(Backup::YJobPath::Component(
                directory.substr(start, end - start), "", Backup::YJobPath::CLASS_DIRECTORY, 0));
            start = end + 1;
        }
    }

    YListingFactory factory;
    YObjectLockManager locks;
    YJobListing job;
    Backup::YJobPath path;
};

void BM_ListingPage(benchmark::State& state)
{
    Listing listing;
    const unsigned long pages = Entries() / kPageSize;
    const unsigned long page = state.range(0) == 0   ? 0
                               : state.range(0) == 1 ? pages / 2
                                                     : pages - 1;
    unsigned long long returned = 0;
    for (auto _ : state)
    {
        const auto components =
            listing.job.GetRootContainer()->Enumerate(listing.path, page * kPageSize, kPageSize);
        if (components.size() != kPageSize)
            state.SkipWithError("short page");
        returned += components.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(returned));
    state.SetLabel(state.range(0) == 0   ? "first page"
                   : state.range(0) == 1 ? "middle page"
                                         : "last page");
}
BENCHMARK(BM_ListingPage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

void BM_FindMaxdepthPrintf(benchmark::State& state)
{
    const std::string directory = Directory();
    for (auto _ : state)
    {
        const ZynTest::ProgramResult result =
            ZynTest::RunProgram({"find", directory, "-mindepth", "1", "-maxdepth", "1", "-fprintf",
                                 "/dev/null", "%f %y\\n"});
        if (result.exitStatus != 0)
            state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Entries()));
}
BENCHMARK(BM_FindMaxdepthPrintf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

// Stream closes.

typedef std::chrono::steady_clock Clock;

int CloseIterations()
{
    return Brief() ? 5 : 2000;
}

void TaskLayer()
{
    struct Layer
    {
        Layer() { Zyn::Thread::InitializeTaskLayer(); }
        ~Layer() { Zyn::Thread::DeinitializeTaskLayer(); }
    };
    static Layer s_layer;
}

Zyn::IO::YCommand::Ptr Request(const std::string& method, const std::string& params)
{
    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest(method);
    request->SetCommandId("1");
    request->Put("params", Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
                               Zyn::JSON::YObject(Zyn::YString(params))));
    return request;
}

// The median and 99th percentile, in microseconds, as the run's counters.
void ReportLatencies(benchmark::State& state, std::vector<double> seconds)
{
    if (seconds.empty())
        return;
    std::sort(seconds.begin(), seconds.end());
    const auto at = [&seconds](double fraction) {
        return seconds[std::min(seconds.size() - 1,
                                static_cast<std::size_t>(fraction * seconds.size()))] *
               1e6;
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

// A backup job with the file-systems object selected, not opened: streams
// are made and closed through the job's commands.
struct StreamJob
{
    StreamJob()
        : job(factory, locks, "benchclose", YJobBase::SNAP_MODE_FULL)
    {
        job.SetupRootContainer();
        Backup::YJobPath whole;
        whole.AppendComponent(Backup::YJobPath::Component("File Systems", "", 1814, 7));
        job.SetSelection(whole);
        object = job.GetRootContainer()->Iterate(false).at(0);
        objectId = object->GetObjectId();
    }
    ~StreamJob() { job.GetRootContainer()->Deinitialize(); }

    std::string CreateStream()
    {
        Zyn::IO::YCommand::Ptr request =
            Request("stream_create", "{\"object_id\":\"" + objectId +
                                         "\",\"buffer_size\":65536,\"max_hashes\":1,"
                                         "\"max_files\":1}");
        Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
        job.ServiceCommand("stream", nullptr, request, reply);
        return reply->GetReplyResult<Zyn::YString>("stream_id");
    }

    // Sends "stream_close" with a later reply; the reply's arrival time is
    // written to answered and done is set.
    void Close(const std::string& id, Clock::time_point& answered, bool& done, bool& failed)
    {
        Zyn::IO::YCommand::Ptr request = Request(
            "stream_close", "{\"object_id\":\"" + objectId + "\",\"stream_id\":\"" + id + "\"}");
        YDeferredReply::Ptr deferred = YDeferredReply::Create(
            request, [this, &answered, &done, &failed](const Zyn::IO::YCommand::Ptr&,
                                                       const Zyn::IO::YCommand::Ptr& reply) {
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                answered = now;
                failed = !reply || reply->GetError().IsErrorSet();
                done = true;
                answer.notify_all();
            });
        Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
        job.ServiceObjectCommand("stream", nullptr, deferred, reply);
        if (reply)
            deferred->Complete(reply);
    }

    void WaitFor(const bool& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        answer.wait(lock, [&done] { return done; });
    }

    YListingFactory factory;
    YObjectLockManager locks;
    YJobBackup job;
    boost::shared_ptr<YObject> object;
    std::string objectId;
    std::mutex mutex;
    std::condition_variable answer;
};

// Arg 0: no other holder, timed from the command. Arg 1: another holder,
// timed from the moment it lets go.
void BM_StreamClose(benchmark::State& state)
{
    TaskLayer();
    StreamJob streams;
    const bool holder = state.range(0) == 1;
    std::vector<double> latencies;
    for (auto _ : state)
    {
        const std::string id = streams.CreateStream();
        YObjectBase::BackupStreamManager::StreamPtr held;
        if (holder)
            held = streams.object->GetBackupStreams().Get(Zyn::YString(id));
        Clock::time_point answered;
        bool done = false;
        bool failed = false;
        Clock::time_point start = Clock::now();
        streams.Close(id, answered, done, failed);
        if (holder)
        {
            {
                std::lock_guard<std::mutex> lock(streams.mutex);
                if (done)
                    state.SkipWithError("answered while held");
            }
            start = Clock::now();
            held.reset();
        }
        streams.WaitFor(done);
        if (failed)
            state.SkipWithError("stream_close failed");
        const double seconds = std::chrono::duration<double>(answered - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
    }
    ReportLatencies(state, latencies);
    state.SetLabel(holder ? "from the holder letting go" : "no other holder");
}
BENCHMARK(BM_StreamClose)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(CloseIterations());

// The reference: one condition-variable wake of a waiting thread, which
// answers through another.
void BM_ConditionWake(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable answer;
    bool asked = false;
    bool answeredFlag = false;
    bool stop = false;
    Clock::time_point answered;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [&] { return asked || stop; });
            if (stop)
                return;
            asked = false;
            answered = Clock::now();
            answeredFlag = true;
            answer.notify_all();
        }
    });
    std::vector<double> latencies;
    for (auto _ : state)
    {
        Clock::time_point start;
        {
            std::lock_guard<std::mutex> lock(mutex);
            answeredFlag = false;
            start = Clock::now();
            asked = true;
        }
        wake.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        answer.wait(lock, [&] { return answeredFlag; });
        const double seconds = std::chrono::duration<double>(answered - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    worker.join();
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_ConditionWake)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(CloseIterations());
} // namespace
