// Listing pages of the file-systems object: pages of 1,000 entries over one
// directory of 100,000 files, as "job_listing_enumerate" asks for them (each
// page lists the directory from its start and passes over the skipped
// entries), beside one `find -maxdepth 1 -printf` of the whole directory with
// each entry's name and type, in the same run on the same directory. The
// first, middle and last pages are timed; the aim is a slowest page within
// twice the find. ZYN_BENCH_BRIEF (the test suite's run) shrinks the
// directory to 2,000 files and runs each side once.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YFsContainer.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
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
} // namespace
