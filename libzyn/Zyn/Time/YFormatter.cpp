/*
 * Breaks a UTC time into calendar fields by way of a Boost ptime. The constructor computes the UTC
 * fields arithmetically from the epoch seconds; ConvertToLocalTime replaces them with those the C
 * library gives for the machine's zone. The getters read whichever set is current, so the
 * conversion has to come before them when local values are wanted. Range and conversion failures
 * leave as YError.
 */
#include "Zyn/Time/YFormatter.h"

#include <cerrno>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Time/Unix/LocalTime.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Time
{

namespace
{

// The calendar holds the years 1400 to 9999.
const long long s_firstSecond = -17987443200LL; // 1400-01-01 00:00:00 UTC
const long long s_lastSecond = 253402300799LL;  // 9999-12-31 23:59:59 UTC

[[noreturn]] void FailRange()
{
    Exception::ThrowAsYError(std::out_of_range("Year is out of valid range: 1400..9999"));
}

} // namespace

YFormatter::YFormatter()
    : m_time(boost::posix_time::not_a_date_time)
    , m_isLocal(false)
    , m_utc(0)
{
}

YFormatter::YFormatter(const YUtc& utc)
    : m_time(boost::posix_time::not_a_date_time)
    , m_isLocal(false)
    , m_utc(utc)
{
    const long long seconds = utc.GetSeconds();
    // Rejecting out-of-range times first also keeps the day count small enough for the casts to
    // long below.
    if (seconds < s_firstSecond || seconds > s_lastSecond)
        FailRange();
    try
    {
        // Rounds towards the earlier day, so that rest stays within 0 to 86399 before 1970 too: -1
        // gives day -1 and rest 86399, which is 1969-12-31 23:59:59.
        const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
        const long long rest = seconds - days * 86400;
        m_time =
            boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1) +
                                         boost::gregorian::date_duration(static_cast<long>(days)),
                                     boost::posix_time::seconds(static_cast<long>(rest)));
    }
    catch (const std::exception& e)
    {
        Exception::ThrowAsYError(e);
    }
}

void YFormatter::ConvertToLocalTime()
{
    if (m_isLocal)
        return;
    std::tm fields = {};
    // Starts from the stored UTC time, not from m_time, so the zone offset is applied just once.
    if (!ToLocalCalendar(m_utc.GetSeconds(), fields))
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, 15,
                                    static_cast<unsigned int>(errno), __LINE__,
                                    "libzyn/Zyn/Time/YFormatter", "ConvertToLocalTime", YString());
    const long long year = static_cast<long long>(fields.tm_year) + 1900;
    // The zone offset can push a time at the edge of the range into another year: the last second
    // of 9999 in UTC falls in 10000 east of Greenwich. The check also comes before the narrowing
    // to unsigned short.
    if (year < 1400 || year > 9999)
        FailRange();
    try
    {
        // tm_mon counts from 0 while the Boost date wants months from 1.
        m_time = boost::posix_time::ptime(
            boost::gregorian::date(static_cast<unsigned short>(year),
                                   static_cast<unsigned short>(fields.tm_mon + 1),
                                   static_cast<unsigned short>(fields.tm_mday)),
            boost::posix_time::time_duration(fields.tm_hour, fields.tm_min, fields.tm_sec));
    }
    catch (const std::exception& e)
    {
        Exception::ThrowAsYError(e);
    }
    // Set last, so a conversion that raises leaves the formatter in UTC and can be tried again.
    m_isLocal = true;
}

unsigned int YFormatter::Year() const
{
    return static_cast<unsigned int>(m_time.date().year());
}

unsigned int YFormatter::Month() const
{
    return static_cast<unsigned int>(m_time.date().month());
}

unsigned int YFormatter::Day() const
{
    return static_cast<unsigned int>(m_time.date().day());
}

unsigned int YFormatter::Hour(bool twentyFourHour) const
{
    const unsigned int hour = static_cast<unsigned int>(m_time.time_of_day().hours());
    // 13 becomes 1, while 0 and 12 both become 0, so a caller needs the 24-hour value to tell
    // midnight from noon.
    return twentyFourHour ? hour : hour % 12;
}

unsigned int YFormatter::Minute() const
{
    return static_cast<unsigned int>(m_time.time_of_day().minutes());
}

unsigned int YFormatter::Second() const
{
    return static_cast<unsigned int>(m_time.time_of_day().seconds());
}

unsigned int YFormatter::Millisecond() const
{
    return Microsecond() / 1000;
}

unsigned int YFormatter::Microsecond() const
{
    // The length of a tick depends on how Boost is configured, so the count is scaled: at
    // 1000000000 ticks per second, 500000000 ticks give 500000.
    const long long ticks = m_time.time_of_day().fractional_seconds();
    const long long perSecond = boost::posix_time::time_duration::ticks_per_second();
    return static_cast<unsigned int>(ticks * 1000000LL / perSecond);
}

} // namespace Time
} // namespace Zyn
