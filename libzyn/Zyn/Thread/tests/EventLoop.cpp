/*
 * Tests an event loop with a real pipe and a second thread: descriptor callbacks and posted
 * functions must run on the thread that calls Run, which returns true when stopped and false at
 * its time-out.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Thread::YEventLoop;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;

namespace
{

using ZynTest::Ms;

struct Pipe
{
    Pipe() { EXPECT_EQ(0, pipe(m_fds)); }
    ~Pipe()
    {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int m_fds[2];
};

} // namespace

TEST(YEventLoopTest, DispatchesDescriptorsAndPostedFunctionsOnTheLoopThread)
{
    YEventLoop loop;
    Pipe pipe;
    std::vector<char> received;
    std::atomic<unsigned long long> callbackThread(0);
    loop.Add(pipe.m_fds[0], EPOLLIN, [&](int fd, uint32_t events) {
        EXPECT_TRUE(events & EPOLLIN);
        char c = 0;
        ASSERT_EQ(1, read(fd, &c, 1));
        received.push_back(c);
        callbackThread = Zyn::Thread::GetThreadId();
        if (c == 'z')
        {
            loop.Stop();
        }
    });
    std::atomic<unsigned long long> postedThread(0);
    std::thread writer([&]() {
        ASSERT_EQ(1, write(pipe.m_fds[1], "a", 1));
        loop.Post([&]() { postedThread = Zyn::Thread::GetThreadId(); });
        // Gives the loop time to handle the first byte and the posted function before 'z' stops
        // it.
        Zyn::Thread::Sleep(Ms(10));
        ASSERT_EQ(1, write(pipe.m_fds[1], "z", 1));
    });
    EXPECT_TRUE(loop.Run(Ms(5000)));
    writer.join();
    // The vector needs no lock, because the callback fills it on the thread that called Run, which
    // is this one.
    EXPECT_EQ((std::vector<char>{'a', 'z'}), received);
    EXPECT_EQ(Zyn::Thread::GetThreadId(), callbackThread.load());
    EXPECT_EQ(Zyn::Thread::GetThreadId(), postedThread.load());

    // Removed descriptors are no longer dispatched.
    EXPECT_TRUE(loop.Remove(pipe.m_fds[0]));
    EXPECT_FALSE(loop.Remove(pipe.m_fds[0]));
    // The byte stays unread in the pipe, so a count of zero comes from the removal and not from a
    // lack of data.
    ASSERT_EQ(1, write(pipe.m_fds[1], "x", 1));
    EXPECT_EQ(0u, loop.RunOnce());
    EXPECT_EQ(2u, received.size());
}

TEST(YEventLoopTest, RunEndsAtItsTimeOutOrWhenStoppedFromAnotherThread)
{
    YEventLoop loop;
    const YPrecise start = YPrecise::Now();
    // Nothing is registered or posted, so only the time-out can end this run.
    EXPECT_FALSE(loop.Run(Ms(50)));
    EXPECT_GE((YPrecise::Now() - start).AsMilliseconds(false), 50u);

    std::thread stopper([&]() {
        Zyn::Thread::Sleep(Ms(20));
        loop.Stop();
    });
    EXPECT_TRUE(loop.Run());
    stopper.join();
}
