/*
 * Reads a duration from configuration text by adding up its items. FromString cuts the text into
 * words, reads a number from each, and looks for the unit first at the end of that word, then in
 * the next one, and falls back to microseconds. AddItem turns each item into nanoseconds and adds
 * it to the sum, raising an error rather than letting the count wrap. The order of rows in both
 * unit tables decides which unit is found.
 */
#include "Zyn/Util/FromString.h"

#include <vector>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Util
{
namespace
{
struct DurationUnit
{
    const char* text;
    Time::PrecisionType precision;
    // Counts of the long units must fit a signed 32-bit number.
    bool narrowed;
};

// Abbreviations, compared against the end of the number's own word.
const DurationUnit s_suffixes[] = {
    {"d", Time::PRECISION_DAY, true},
    {"yr", Time::PRECISION_YEAR, true},
    {"mo", Time::PRECISION_MONTH, true},
    {"wk", Time::PRECISION_WEEK, true},
    {"m", Time::PRECISION_MINUTE, true},
    {"hr", Time::PRECISION_HOUR, true},
    {"h", Time::PRECISION_HOUR, true},
    {"ms", Time::PRECISION_MILLISECOND, false},
    {"\xCE\xBCs", Time::PRECISION_MICROSECOND, false},
    {"s", Time::PRECISION_SECOND, false},
};

// Unit names, searched anywhere in the word after the number.
const DurationUnit s_names[] = {
    {"day", Time::PRECISION_DAY, true},
    {"year", Time::PRECISION_YEAR, true},
    {"month", Time::PRECISION_MONTH, true},
    {"week", Time::PRECISION_WEEK, true},
    {"minute", Time::PRECISION_MINUTE, true},
    {"hour", Time::PRECISION_HOUR, true},
    {"millisecond", Time::PRECISION_MILLISECOND, false},
    {"microsecond", Time::PRECISION_MICROSECOND, false},
    {"second", Time::PRECISION_SECOND, false},
};

// The fallback unit for bare numbers; it is in neither table, so its empty text is never compared.
const DurationUnit s_microseconds = {"", Time::PRECISION_MICROSECOND, false};

[[noreturn]] void RaiseOverflow()
{
    Exception::ThrowAsYError(boost::numeric::positive_overflow());
}

// Adds count units to sum, refusing what the unit cannot carry.
void AddItem(Time::YDuration& sum, const YString& word, long long count, const DurationUnit& unit)
{
    // Runs before the sign check, so a negative count below the 32-bit range raises the range
    // error, not the parse failure.
    if (unit.narrowed)
        count = NumericCast<int>(count);
    // Must precede the cast to unsigned below, which would turn -1 into 2^64 - 1.
    if (count < 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_PARSE_FAILURE,
                                    __LINE__, "libzyn/Zyn/Util/FromString", "FromString", word);
    // A duration wraps modulo 2^64 nanoseconds; a time-out that wrapped would
    // silently become a short one, so what does not fit is refused.
    unsigned long long nanoseconds = 0;
    // For example, 20000000000s is 2*10^19 nanoseconds, above 2^64 (about 1.8*10^19). The sum is
    // checked separately, as two items can each fit and their total not.
    if (__builtin_mul_overflow(static_cast<unsigned long long>(count),
                               Time::YDuration::UnitNanoseconds(unit.precision), &nanoseconds))
        RaiseOverflow();
    unsigned long long total = 0;
    if (__builtin_add_overflow(sum.AsNanoseconds(), nanoseconds, &total))
        RaiseOverflow();
    sum = Time::YDuration(total);
}

const DurationUnit* FindSuffix(const YString& word)
{
    // The first match wins, so "ms" and "μs" must stand before "s": "250ms" ends in both "ms" and
    // "s".
    for (const DurationUnit& unit : s_suffixes)
    {
        if (word.EndsWith(YString(unit.text), false))
            return &unit;
    }
    return nullptr;
}

const DurationUnit* FindName(const YString& word)
{
    // "millisecond" and "microsecond" contain "second" and so must be tried before it. Searching
    // inside the word accepts plurals and commas, as in "hours,".
    for (const DurationUnit& unit : s_names)
    {
        if (word.Find(unit.text, 0, false) != YString::NoPos)
            return &unit;
    }
    return nullptr;
}
} // namespace

template <>
Time::YDuration FromString<Time::YDuration>(const YString& text)
{
    YString trimmed(text);
    trimmed.TrimWhiteSpacesLeft();
    trimmed.TrimWhiteSpacesRight();
    const std::vector<YString> words = trimmed.SectionVector(' ', true, true);

    Time::YDuration sum;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        const YString& word = words[i];
        // Reading stops after the number, which leaves an attached unit for FindSuffix. A word not
        // used up as a unit name must begin with a number, or this raises.
        const long long count = StringToNumber<long long>(word, false, false);
        if (const DurationUnit* unit = FindSuffix(word))
        {
            AddItem(sum, word, count, *unit);
            continue;
        }
        if (i + 1 < words.size())
        {
            // YString drops trailing NUL characters itself.
            YString next(words[i + 1]);
            next.TrimWhiteSpacesLeft();
            next.TrimWhiteSpacesRight();
            if (const DurationUnit* unit = FindName(next))
            {
                AddItem(sum, word, count, *unit);
                // Skips the unit name, which the next pass would otherwise try to read as a
                // number. "1 hour, 40 minutes" thus adds 3600 and 2400 seconds.
                ++i;
                continue;
            }
        }
        AddItem(sum, word, count, s_microseconds);
    }
    return sum;
}
} // namespace Util
} // namespace Zyn
