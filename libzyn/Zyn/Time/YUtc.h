#pragma once

#include <ctime>

namespace Zyn
{
namespace Time
{

// A wall-clock time: signed 64-bit seconds since 1970-01-01 00:00:00 UTC.
class YUtc
{
public:
    YUtc()
        : m_seconds(0)
    {
    }
    explicit YUtc(long long seconds)
        : m_seconds(seconds)
    {
    }

    // The current time of day in whole seconds.
    static YUtc Now() { return YUtc(static_cast<long long>(std::time(nullptr))); }

    long long GetSeconds() const { return m_seconds; }

    bool operator==(const YUtc& o) const { return m_seconds == o.m_seconds; }
    bool operator!=(const YUtc& o) const { return m_seconds != o.m_seconds; }
    bool operator<(const YUtc& o) const { return m_seconds < o.m_seconds; }
    bool operator>(const YUtc& o) const { return m_seconds > o.m_seconds; }
    bool operator<=(const YUtc& o) const { return m_seconds <= o.m_seconds; }
    bool operator>=(const YUtc& o) const { return m_seconds >= o.m_seconds; }

private:
    long long m_seconds;
};

} // namespace Time
} // namespace Zyn
