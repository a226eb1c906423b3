#pragma once

// Shared by the I/O tests: a fixture with the task layer and a running
// service, collectors for one-shot callbacks, and descriptor and port
// helpers.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/Durations.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/RunProgram.h"

namespace IoTest
{
using ZynTest::FreePort;
using ZynTest::Ms;

// The task layer and a service with two threads, for each test.
class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Zyn::Thread::InitializeTaskLayer();
        m_service.reset(new Zyn::IO::YService());
        m_service->Initialize(2);
    }
    void TearDown() override
    {
        m_service.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    Zyn::IO::YService& Service() { return *m_service; }

    std::unique_ptr<Zyn::IO::YService> m_service;
};

// Results of one-shot callbacks, gathered across threads.
template <typename T>
class Results
{
public:
    void Add(T value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }
    // True once count results are in; false when timeoutMs passed first.
    bool WaitFor(size_t count, unsigned long long timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&]() { return m_values.size() >= count; });
    }
    std::vector<T> Get()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

// One read or write result.
struct Transfer
{
    std::string data;
    unsigned long bytes;
    unsigned int code;
    unsigned int original;
    std::string info;
};

inline Zyn::IO::YIo::TransferCallback Collect(Results<Transfer>& results)
{
    return [&results](boost::shared_ptr<Zyn::IO::YIo>, Zyn::IO::YIo::Heap& buffer,
                      unsigned long bytes, const Zyn::Exception::YError& error) {
        std::string data;
        if (bytes && buffer.Size())
            data.assign(reinterpret_cast<const char*>(static_cast<unsigned char*>(buffer)), bytes);
        results.Add(
            Transfer{data, bytes, error.GetCcode(), error.GetOriginalCcode(), error.GetInfo()});
    };
}

// One accept or connect result.
struct Outcome
{
    boost::shared_ptr<Zyn::IO::YIo> io;
    unsigned int code;
    std::string info;
};

inline Zyn::IO::YIo::AcceptCallback CollectAccept(Results<Outcome>& results)
{
    return [&results](boost::shared_ptr<Zyn::IO::YIo>, boost::shared_ptr<Zyn::IO::YIo> accepted,
                      const Zyn::Exception::YError& error) {
        results.Add(Outcome{accepted, error.GetCcode(), error.GetInfo()});
    };
}

inline Zyn::IO::YIo::ConnectCallback CollectConnect(Results<Outcome>& results)
{
    return [&results](boost::shared_ptr<Zyn::IO::YIo> io, const Zyn::Exception::YError& error) {
        results.Add(Outcome{io, error.GetCcode(), error.GetInfo()});
    };
}

// A shared buffer holding text.
inline boost::shared_ptr<Zyn::IO::YIo::Heap> Bytes(const std::string& text)
{
    boost::shared_ptr<Zyn::IO::YIo::Heap> heap =
        boost::make_shared<Zyn::IO::YIo::Heap>(text.size());
    if (!text.empty())
        heap->Copy(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return heap;
}

// The number of descriptors the process has open.
inline unsigned int CountOpenFds()
{
    unsigned int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    while (::readdir(dir) != nullptr)
        ++count;
    ::closedir(dir);
    return count;
}

inline unsigned long long OpenIoObjects()
{
    return Zyn::Stats::Get(Zyn::Stats::io_current).Get();
}

// Runs a Python peer script with args and returns its standard output;
// throws std::runtime_error unless it exits with 0.
inline std::string RunPeer(const std::string& script, const std::vector<std::string>& args = {})
{
    return ZynTest::RunPython(script, std::string(), args);
}

// Runs RunPeer on its own thread.
inline std::future<std::string> StartPeer(const std::string& script,
                                          const std::vector<std::string>& args)
{
    return std::async(std::launch::async, [script, args]() { return RunPeer(script, args); });
}

// Polls until the predicate holds or timeoutMs passed.
template <typename F>
bool Eventually(F predicate, unsigned long long timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > end)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
// Makes the io_context open its own descriptors (the reactor's) by making
// and closing one transport, so that descriptor counts taken after it
// compare like with like. It returns once that transport is destroyed: its
// closing entry expires when the last reference goes, a moment before its
// destructor takes it off the live-transport count that tests read next.
template <typename T = Zyn::IO::YTcpIo>
void WarmUp(Zyn::IO::YService& service)
{
    const unsigned long long before = OpenIoObjects();
    boost::shared_ptr<T> io = service.MakeInternalIo<T>();
    service.RequestIoClosure(io);
    io.reset();
    Eventually([&]() { return service.GetClosingIoCount() == 0 && OpenIoObjects() == before; });
}

} // namespace IoTest
