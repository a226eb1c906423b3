#include "Zyn/Profile/SystemProfile.h"

#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Util/Numbers.h"

namespace Zyn
{
namespace Profile
{
template <>
YString Get<YString>(const YString& section, const YString& key)
{
    return OpenSystem()->GetKeyValue(section, key);
}

template <>
void Put<YString>(const YString& section, const YString& key, const YString& value)
{
    const boost::shared_ptr<YProfile> profile = OpenSystem();
    // Storing the value the key holds leaves the file alone: no lock taken,
    // no rewrite.
    if (profile->PutKeyValue(section, key, value))
        profile->Commit();
}

template <>
double GetNumber<double>(const YString& section, const YString& key, double defaultValue)
{
    const YString text =
        OpenSystem()->Get<YString>(section, key, Util::NumberToString<double>(defaultValue));
    return Util::StringToNumber<double>(text, false, false);
}
} // namespace Profile
} // namespace Zyn
