#pragma once

// Waiting for a count of completions that arrive on other threads, and the
// percentiles of the latencies they measured; for benchmarks and tests.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace ZynTest
{
class Latch
{
public:
    explicit Latch(std::size_t count)
        : m_count(count)
    {
    }
    void CountDown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_count == 0)
            m_done.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this]() { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::size_t m_count;
};

// The value below which the fraction of values lies (0 when there is none).
inline double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * (values.size() - 1))];
}
} // namespace ZynTest
