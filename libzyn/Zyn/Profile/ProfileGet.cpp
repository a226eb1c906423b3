#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Profile/ProfileText.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Util/FromString.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Profile
{

namespace
{

// An unsigned value read from a profile: a leading minus sign is a parse
// failure rather than a huge number wrapped around.
template <typename T>
T ReadUnsigned(const YString& text)
{
    if (Text::Trim(text).compare(0, 1, "-") == 0)
        File::Detail::RaiseCode(
            ZYNERR_PARSE_FAILURE, File::Detail::kLogZynExc,
            File::Detail::ErrorSite{"libzyn/Zyn/Profile/ProfileGet", "Get", __LINE__},
            "Negative value " + text + " for an unsigned setting");
    return Util::StringToNumber<T>(text);
}

} // namespace

template <>
bool YProfile::Get<bool>(const YString& section, const YString& key, const bool& defaultValue) const
{
    return Util::StringToNumber<bool>(GetKeyValue(section, key, defaultValue ? "true" : "false"));
}

template <>
YString YProfile::Get<YString>(const YString& section, const YString& key,
                               const YString& defaultValue) const
{
    return GetKeyValue(section, key, defaultValue);
}

template <>
unsigned int YProfile::Get<unsigned int>(const YString& section, const YString& key,
                                         const unsigned int& defaultValue) const
{
    return ReadUnsigned<unsigned int>(
        GetKeyValue(section, key, Util::NumberToString(defaultValue)));
}

template <>
unsigned long long YProfile::Get<unsigned long long>(const YString& section, const YString& key,
                                                     const unsigned long long& defaultValue) const
{
    return ReadUnsigned<unsigned long long>(
        GetKeyValue(section, key, Util::NumberToString(defaultValue)));
}

template <>
unsigned short YProfile::Get<unsigned short>(const YString& section, const YString& key,
                                             const unsigned short& defaultValue) const
{
    const YString text = GetKeyValue(section, key, Util::NumberToString(defaultValue));
    return Util::LexicalCast<unsigned short>(static_cast<const std::string&>(text));
}

// A duration is kept as its configuration text; the default is written in the
// same grammar, so a default and a stored value are read alike.
template <>
Time::YDuration YProfile::Get<Time::YDuration>(const YString& section, const YString& key,
                                               const Time::YDuration& defaultValue) const
{
    const YString defaultText =
        Time::GetElapsedTimeDisplayString(defaultValue, false, Time::ALL_UNITS, false);
    return Util::FromString<Time::YDuration>(GetKeyValue(section, key, defaultText));
}

} // namespace Profile
} // namespace Zyn
