/*
 * Drives the process-wide OS signal events with real causes: signals sent by a kill program, a
 * write to a broken pipe, and real network and mount changes. Each slot adds to a Counter on
 * whatever thread emits, while the test thread blocks in WaitFor until the expected count is
 * reached. The network and volume test starts this same binary again inside fresh namespaces, and
 * an environment variable tells the child to do the real work. Initialisation is process-wide and
 * raises an error when repeated, so a test that initialises must also deinitialise before the next
 * one runs.
 */
#include "Zyn/Signal/OsSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

// Counts the emissions of signals; a test waits for a count to be reached.
class Counter
{
public:
    // Runs on the emitting thread. The count and the thread's name change under one lock, so a
    // waiter that sees the new count also finds the name. A thread without a YThread is entered as
    // "none", which fails the name checks.
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[name];
        const Zyn::Thread::YThread* thread = Zyn::Thread::GetThread();
        m_threads.push_back(thread != nullptr ? std::string(thread->GetName()) : "none");
        m_changed.notify_all();
    }
    // Waits (at most 20 s, never expected) until name was emitted count times.
    int WaitFor(const std::string& name, int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Asking for a name not seen yet creates its entry with 0, so waiting may start before the
        // first emission. After a timeout the count returned is below the one asked for, and the
        // caller's comparison fails.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_counts[name] >= count; });
        return m_counts[name];
    }
    int Get(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts[name];
    }
    std::vector<std::string> Threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_counts;
    std::vector<std::string> m_threads;
};

int RunTool(const std::vector<std::string>& argv)
{
    return ZynTest::RunProgram(argv).exitStatus;
}

std::string Self()
{
    // readlink writes no terminating zero, so the buffer starts zeroed and its last byte is held
    // back. A failed call gives an empty string.
    char buffer[PATH_MAX] = {};
    return ::readlink("/proc/self/exe", buffer, sizeof buffer - 1) > 0 ? buffer : "";
}

// Atomic because it is changed inside a signal handler, where taking a mutex could deadlock with
// the interrupted thread.
std::atomic<int> g_ownHangUps(0);
void OwnHangUpHandler(int)
{
    g_ownHangUps.fetch_add(1);
}

TEST(OsSignalsTest, InitialisationIsCheckedBothWays)
{
    // Relies on no earlier test having left the signals initialised.
    const ZynTest::CaughtError before =
        ZynTest::ExpectYError([] { Zyn::Signal::DeinitializeOsSignals(); });
    EXPECT_EQ(before.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(before.info, "OS signals aren't initialized");
    Zyn::Signal::InitializeOsSignals();
    const ZynTest::CaughtError twice =
        ZynTest::ExpectYError([] { Zyn::Signal::InitializeOsSignals(); });
    EXPECT_EQ(twice.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(twice.info, "OS signals already initialized");
    EXPECT_EQ(twice.mask, 510u);
    Zyn::Signal::DeinitializeOsSignals();
}

TEST(OsSignalsTest, PosixSignalsRaiseTheirEventsAndTheProcessGoesOn)
{
    // A handler of our own, which deinitialisation must give back.
    struct sigaction own = {};
    own.sa_handler = &OwnHangUpHandler;
    sigemptyset(&own.sa_mask);
    // Has to be installed before InitializeOsSignals, or there would be no earlier handler to
    // restore at the end.
    ASSERT_EQ(::sigaction(SIGHUP, &own, nullptr), 0);

    Counter counter;
    // The handles are declared after counter and so destroyed before it; no slot can outlive the
    // object it refers to.
    const auto shutdown =
        Zyn::Signal::ApplicationShutdownEvent.Connect([&] { counter.Add("shutdown"); });
    const auto hangUp = Zyn::Signal::OsSignalHupEvent.Connect([&] { counter.Add("hup"); });
    const auto pipe = Zyn::Signal::OsSignalPipeEvent.Connect([&] { counter.Add("pipe"); });
    Zyn::Signal::InitializeOsSignals();
    const std::string pid = std::to_string(::getpid());

    // The exit status only tells that the signal was sent. The event comes later on another
    // thread, hence the wait. TERM and INT both feed the shutdown event, so its count goes from 1
    // to 2.
    ASSERT_EQ(RunTool({"kill", "-TERM", pid}), 0);
    EXPECT_EQ(counter.WaitFor("shutdown", 1), 1);
    ASSERT_EQ(RunTool({"kill", "-INT", pid}), 0);
    EXPECT_EQ(counter.WaitFor("shutdown", 2), 2);
    ASSERT_EQ(RunTool({"kill", "-HUP", pid}), 0);
    EXPECT_EQ(counter.WaitFor("hup", 1), 1);

    // A write to a pipe nobody reads fails with EPIPE and raises the event.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    errno = 0;
    // With the default action SIGPIPE would end the process here, so getting as far as the errno
    // check is part of the test.
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
    EXPECT_EQ(counter.WaitFor("pipe", 1), 1);

    // Three at once arrive in order, each once.
    ASSERT_EQ(RunTool({"kill", "-HUP", pid}), 0);
    ASSERT_EQ(RunTool({"kill", "-TERM", pid}), 0);
    // HUP was sent before TERM, so once the third shutdown is counted the second hup must be there
    // already and is read without a wait.
    EXPECT_EQ(counter.WaitFor("shutdown", 3), 3);
    EXPECT_EQ(counter.Get("hup"), 2);
    EXPECT_EQ(counter.Get("pipe"), 1);
    for (const std::string& thread : counter.Threads())
        EXPECT_EQ(thread, "Signal reader");
    // Two hang-ups have reached the event by now and none the handler installed above.
    EXPECT_EQ(g_ownHangUps.load(), 0);

    Zyn::Signal::DeinitializeOsSignals();

    // Afterwards the earlier handler is back, SIGPIPE stays ignored, and a
    // late signal writes into no descriptor, not even one that reuses the
    // pipe's numbers.
    struct sigaction now = {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &OwnHangUpHandler);
    int reused[4];
    // New descriptors take the lowest free numbers, so these pipes can land on the ones just
    // released. O_NONBLOCK makes a read from an empty pipe return -1 instead of blocking.
    ASSERT_EQ(::pipe2(reused, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(reused + 2, O_CLOEXEC | O_NONBLOCK), 0);
    // raise returns only after the handler has run on this thread, so the count can be checked at
    // once.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(g_ownHangUps.load(), 1);
    char byte = 0;
    EXPECT_EQ(::read(reused[0], &byte, 1), -1);
    EXPECT_EQ(::read(reused[2], &byte, 1), -1);
    for (int fd : reused)
        ::close(fd);
    EXPECT_EQ(counter.Get("hup"), 2);
    ::signal(SIGHUP, SIG_DFL);
}

// Runs in a user, network and mount namespace of its own (started by the
// test below through unshare), where links, addresses and mounts can be
// changed freely.
void NetworkAndVolumeChangesInNamespaces()
{
    Counter counter;
    const auto network = Zyn::Signal::OsNetworkChangeEvent.Connect([&] { counter.Add("network"); });
    const auto device =
        Zyn::Signal::OsDeviceAddedOrRemovedEvent.Connect([&] { counter.Add("device"); });
    const auto volume =
        Zyn::Signal::OsVolumeAddedOrRemovedEvent.Connect([&] { counter.Add("volume"); });
    Zyn::Signal::InitializeOsSignals();

    // A dummy link where the kernel has them, else a bridge.
    int seen = counter.Get("network");
    if (RunTool({"ip", "link", "add", "zyn0", "type", "dummy"}) != 0)
    {
        ASSERT_EQ(RunTool({"ip", "link", "add", "zyn0", "type", "bridge"}), 0);
    }
    // One change may raise several events, so the test asks for more than before, not for an exact
    // count.
    EXPECT_GT(counter.WaitFor("network", seen + 1), seen);
    const std::vector<std::vector<std::string>> changes = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "address", "add", "10.9.8.7/24", "dev", "lo"},
        {"ip", "address", "del", "10.9.8.7/24", "dev", "lo"},
        {"ip", "link", "del", "zyn0"}};
    for (const std::vector<std::string>& change : changes)
    {
        // Read before the change is made, so an event that arrives before the wait begins still
        // counts.
        seen = counter.Get("network");
        ASSERT_EQ(RunTool(change), 0) << change[2] << " " << change[3];
        EXPECT_GT(counter.WaitFor("network", seen + 1), seen) << change[2] << " " << change[3];
    }

    ZynTest::TempDir dir;
    for (int round = 0; round < 2; ++round)
    {
        seen = counter.Get("volume");
        const int devices = counter.Get("device");
        // Round 0 mounts and round 1 unmounts the same directory, which covers both directions and
        // leaves nothing mounted when dir is destroyed.
        if (round == 0)
            ASSERT_EQ(::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m"), 0);
        else
            ASSERT_EQ(::umount(dir.Path().c_str()), 0);
        EXPECT_GT(counter.WaitFor("volume", seen + 1), seen);
        // Read without a wait, so the device event must be counted no later than the volume event.
        EXPECT_GT(counter.Get("device"), devices);
    }
    for (const std::string& thread : counter.Threads())
        EXPECT_EQ(thread, "MacOs Signals thread");
    Zyn::Signal::DeinitializeOsSignals();
}

TEST(OsSignalsTest, NetworkAndVolumeChanges)
{
    // Only the child started below gets this variable. Without the check, each child would start
    // another one.
    if (std::getenv("ZYN_OS_SIGNALS_NAMESPACES") != nullptr)
    {
        NetworkAndVolumeChangesInNamespaces();
        return;
    }
    // The new user namespace maps the caller to root, which the ip and mount steps need; private
    // propagation keeps the mounts from spreading outside.
    const ZynTest::ProgramResult child = ZynTest::RunProgram(
        {"unshare", "-rnm", "--propagation", "private", "env", "ZYN_OS_SIGNALS_NAMESPACES=1",
         Self(), "--gtest_filter=OsSignalsTest.NetworkAndVolumeChanges"});
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    // A gtest run whose filter matches nothing can also exit with 0, so the line for one passed
    // test is required too.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

} // namespace
