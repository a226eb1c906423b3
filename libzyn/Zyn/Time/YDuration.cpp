/*
 * Implements the arithmetic of a duration kept as one 64-bit nanosecond count. A single table of
 * nanoseconds per unit drives construction, whole-unit conversion and the component getters, which
 * divide the count and, where a larger unit has to be left out, take a remainder. Subtraction
 * compares its operands first and raises instead of wrapping below zero.
 */
#include "Zyn/Time/YDuration.h"

#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Time
{

namespace
{

// Indexed by PrecisionType, so the rows must keep the order of the enum's values.
const unsigned long long s_nsPerUnit[] = {
    1ULL,                              // nanosecond
    1000ULL,                           // microsecond
    1000000ULL,                        // millisecond
    1000000000ULL,                     // second
    60ULL * 1000000000ULL,             // minute
    3600ULL * 1000000000ULL,           // hour
    86400ULL * 1000000000ULL,          // day
    7ULL * 86400ULL * 1000000000ULL,   // week
    30ULL * 86400ULL * 1000000000ULL,  // month
    365ULL * 86400ULL * 1000000000ULL, // year
};

const unsigned long long NS_PER_DAY = s_nsPerUnit[PRECISION_DAY];

} // namespace

unsigned long long YDuration::UnitNanoseconds(PrecisionType precision)
{
    if (static_cast<unsigned int>(precision) > PRECISION_YEAR)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, "libzyn/Zyn/Time/YDuration", "YDuration",
                                    "Invalid precision type");
    return s_nsPerUnit[precision];
}

// The precision is checked before the multiplication, but the product is not: 585 years already
// exceed 2^64 nanoseconds and wrap.
YDuration::YDuration(PrecisionType precision, unsigned long long count)
    : m_nanodur(UnitNanoseconds(precision) * count)
{
}

YDuration::YDuration(unsigned int precision, unsigned long long count)
    : m_nanodur(UnitNanoseconds(static_cast<PrecisionType>(precision)) * count)
{
}

// Indexes the table without a range check, so callers must pass a valid precision; the public As
// functions pass fixed enumerators.
unsigned long long YDuration::As(PrecisionType precision, bool round) const
{
    const unsigned long long unit = s_nsPerUnit[precision];
    // Adding half a unit could wrap near 2^64; rounding up by the remainder
    // gives the same result without the overflow.
    const unsigned long long whole = m_nanodur / unit;
    // For microseconds the threshold is 500: 1499 ns gives 1 and 1500 ns gives 2. For nanoseconds
    // the remainder is 0 and the threshold 1, so nothing is rounded.
    if (round && m_nanodur % unit >= unit - unit / 2)
        return whole + 1;
    return whole;
}

unsigned long long YDuration::Year() const
{
    return m_nanodur / s_nsPerUnit[PRECISION_YEAR];
}

unsigned long long YDuration::Month() const
{
    // For 400 days, 400 % 365 leaves 35, which is month 1 here and day 5 in Day(). Days 360 to 364
    // of a year fall into a short month 12.
    return ((m_nanodur / NS_PER_DAY) % 365ULL) / 30ULL;
}

unsigned long long YDuration::Week() const
{
    return m_nanodur / s_nsPerUnit[PRECISION_WEEK];
}

unsigned long long YDuration::Day() const
{
    return ((m_nanodur / NS_PER_DAY) % 365ULL) % 30ULL;
}

unsigned long long YDuration::Hour() const
{
    return (m_nanodur / s_nsPerUnit[PRECISION_HOUR]) % 24ULL;
}

unsigned long long YDuration::Minute() const
{
    return (m_nanodur / s_nsPerUnit[PRECISION_MINUTE]) % 60ULL;
}

unsigned long long YDuration::Second() const
{
    return (m_nanodur / s_nsPerUnit[PRECISION_SECOND]) % 60ULL;
}

unsigned long long YDuration::Millisecond() const
{
    return (m_nanodur / s_nsPerUnit[PRECISION_MILLISECOND]) % 1000ULL;
}

unsigned long long YDuration::Microsecond() const
{
    // Milliseconds are included: 1.234567 s gives 234567 here and 234 from Millisecond().
    return (m_nanodur / s_nsPerUnit[PRECISION_MICROSECOND]) % 1000000ULL;
}

unsigned long long YDuration::Nanosecond() const
{
    return m_nanodur % 1000000000ULL;
}

namespace
{

// Shared by both subtraction operators, which pass their own line and name so that the error
// points at the operator and not at this helper. The log line is written before the throw.
[[noreturn]] void FailSubtraction(const YDuration& self, unsigned int line, const char* function)
{
    ZYN_LOG(510, Log::GetLogPrefix(self),
            "Assertion failed for "
                << "(duration.m_nanodur <= m_nanodur)"
                << "; "
                << "Cannot subtract a duration greater than itself");
    Debug::EnterDebugger();
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_ASSERTION_FAILURE,
                                line, "libzyn/Zyn/Time/YDuration", function,
                                "Cannot subtract a duration greater than itself");
}

} // namespace

YDuration YDuration::operator-(const YDuration& duration) const
{
    // Tested before subtracting, as the unsigned difference would wrap to a huge span.
    if (duration.m_nanodur > m_nanodur)
        FailSubtraction(*this, __LINE__, "operator-");
    return YDuration(m_nanodur - duration.m_nanodur);
}

YDuration& YDuration::operator-=(const YDuration& duration)
{
    if (duration.m_nanodur > m_nanodur)
        FailSubtraction(*this, __LINE__, "operator-=");
    m_nanodur -= duration.m_nanodur;
    return *this;
}

} // namespace Time
} // namespace Zyn
