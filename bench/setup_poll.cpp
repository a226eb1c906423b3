// One poll of the setup wizard's progress page (the three installer queries,
// two widget updates, one event pass) while an installation runs, beside
// the delivery of a timer event to an empty handler, in microseconds
// (median and 99th percentile), on Qt's offscreen platform. The poll runs
// every 10 ms; poll_share_of_period_pct is its median's share of that
// period. log_bytes_per_minute is the setup log's growth while the page
// polls (one trace line per poll).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTimerEvent>

#include <benchmark/benchmark.h>

#include "Ostrel/Rules/YFileRule.h"
#include "Ui/Gantrel/Pages/YProgressPage.h"
#include "Ui/Gantrel/YGantrelApp.h"
#include "Ui/Gantrel/YGantrelMain.h"
#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"
#include "ZynTest/TempDir.h"

namespace
{
using Clock = std::chrono::steady_clock;

struct Arguments
{
    std::string name = "setup_poll";
    char* argv[2] = {&name[0], nullptr};
};

class BenchMain : public Zyn::Application::YMain
{
public:
    explicit BenchMain(Arguments& arguments)
        : YMain(1, arguments.argv)
    {
    }
    void Main() override {}
};

// Exposes one poll.
class PollingPage : public Ui::Gantrel::YProgressPage
{
public:
    using YProgressPage::YProgressPage;
    void Poll()
    {
        QTimerEvent event(GetTimerId());
        timerEvent(&event);
    }
};

class EmptyHandler : public QObject
{
protected:
    void timerEvent(QTimerEvent*) override {}
};

void Report(benchmark::State& state, std::vector<double>& samples, const char* prefix)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters[std::string(prefix) + "median_us"] = samples[samples.size() / 2];
    state.counters[std::string(prefix) + "p99_us"] = samples[samples.size() * 99 / 100];
}

void MakeDirectories(const std::string& path)
{
    for (std::string::size_type at = 1; at != std::string::npos;)
    {
        at = path.find('/', at + 1);
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
}

void BM_ProgressPagePoll(benchmark::State& state)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bkp_msg_register();
    ZynTest::TempDir dir;
    const std::string contents = dir / "Pkg/Contents";
    MakeDirectories(contents + "/Resources/ConfigTemplates");
    MakeDirectories(contents + "/Resources/resource");
    // A copy that goes on for the whole measurement (16 steps of 64 KiB,
    // half a second each) and is cancelled at the end.
    ZynTest::WriteFile(contents + "/Resources/resource/agent.dat", std::string(1 << 20, 'a'));
    ZynTest::WriteFile(contents + "/Resources/ConfigTemplates/install.ini",
                       "[install]\nfile=copy,agent.dat,$pathResource$,$pathTargetResource$\n");
    Arguments arguments;
    BenchMain main(arguments);
    Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(dir / "Pkg")));
    Zyn::File::SetPathMap(6,
                          Zyn::File::YPath(Zyn::YString(contents + "/Resources/ConfigTemplates")));
    Zyn::File::SetPathMap(4, Zyn::File::YPath(Zyn::YString(contents + "/Resources/resource")));
    Zyn::Log::InitializeGlobalLogger();
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({"CRITICAL", "INS_EXC", "ZYN_EXC"});
    Zyn::Log::YLog* log = Zyn::Log::GetGlobalFileLogger();
    const std::string logPath = dir / "setup.log";
    Zyn::Log::YLog::Param param{Zyn::File::YPath(Zyn::YString(logPath))};
    param.writeHeader = false;
    log->Open(param);

    Zyn::Install::YFileRule::SetCopyChunkDelayForTest(500);
    {
        // The setup program's own installer; the copy goes below the
        // benchmark's directory.
        Ui::Gantrel::YGantrelApp app(main);
        PApp = &app;
        app.GetInstaller()->LoadConfig(Zyn::File::GetPathMap(6) + "install.ini");
        app.GetInstaller()->SetDestinationPath(
            Zyn::File::YPath(Zyn::YString(dir / "opt/Tarvik Backup Agent.app")));
        app.SetupPageSeries();
        Ui::Gantrel::YMainWindow& window = *app.GetMainWindow();
        auto* page = new PollingPage(&window);
        window.AddPage(page);
        window.show();
        app.GetInstaller()->DoInstall(Zyn::Install::MODE_INSTALL);
        window.SetPageIndex(window.GetPageCount() - 1);
        // The polls are the benchmark's own: the page's timer is stopped (its
        // id stays the page's).
        page->killTimer(page->GetTimerId());
        QCoreApplication::processEvents();

        std::vector<double> polls;
        struct stat before;
        ::stat(logPath.c_str(), &before);
        for (auto _ : state)
        {
            const auto start = Clock::now();
            page->Poll();
            polls.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        struct stat after;
        ::stat(logPath.c_str(), &after);
        Report(state, polls, "poll_");
        if (!polls.empty())
        {
            state.counters["poll_share_of_period_pct"] = polls[polls.size() / 2] / 10000.0 * 100;
            state.counters["log_bytes_per_minute"] =
                static_cast<double>(after.st_size - before.st_size) / polls.size() * 6000.0;
        }

        // The reference: a timer event delivered to a handler that does
        // nothing.
        EmptyHandler empty;
        std::vector<double> handlers;
        for (size_t i = 0; i < std::max<size_t>(polls.size(), 1000); ++i)
        {
            QTimerEvent event(1);
            const auto start = Clock::now();
            QCoreApplication::sendEvent(&empty, &event);
            handlers.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        Report(state, handlers, "empty_timer_");

        app.GetInstaller()->Cancel();
        PApp = nullptr;
    }
    Zyn::Install::YFileRule::SetCopyChunkDelayForTest(0);
    log->Close();
}

} // namespace

BENCHMARK(BM_ProgressPagePoll)->Iterations(3000)->Unit(benchmark::kMicrosecond);
