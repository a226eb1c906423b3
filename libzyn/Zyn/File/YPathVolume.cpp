// Volume prefixes of path texts: drive letters and the Windows device forms.

#include <algorithm>
#include <string>

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{

namespace
{

bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Changes ASCII letters only and one byte for one byte, so offsets found in an upper-cased copy
// also hold in the original text.
char ToUpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(const std::string& text)
{
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), ToUpperAscii);
    return upper;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare stops at the end of a shorter text, which then counts as unequal, so no length test
    // is needed.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::string::size_type n = std::char_traits<char>::length(prefix);
    return text.size() >= n && UpperAscii(text.substr(0, n)) == UpperAscii(prefix);
}

std::vector<Zyn::YString> BuildVolumePrefixes()
{
    const char* const written[] = {
        "\\??\\",
        "\\??\\Volume{",
        "\\Device\\CSVVolume",
        "\\Device\\CSV{",
        "\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume",
        "\\Device\\HarddiskVolume",
        "\\Device\\Volume{",
        "\\DosDevices\\",
        "\\\\.\\",
        "\\\\.\\GLOBALROOT\\Device\\CSVVolume",
        "\\\\.\\GLOBALROOT\\Device\\CSV{",
        "\\\\.\\GLOBALROOT\\Device\\DosDevices\\",
        "\\\\.\\GLOBALROOT\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume",
        "\\\\.\\GLOBALROOT\\Device\\HarddiskVolume",
        "\\\\.\\GLOBALROOT\\DosDevices\\",
        "\\\\.\\HarddiskVolume",
        "\\\\?\\",
        "\\\\?\\GLOBALROOT\\Device\\CSVVolume",
        "\\\\?\\GLOBALROOT\\Device\\CSV{",
        "\\\\?\\GLOBALROOT\\Device\\DosDevices\\",
        "\\\\?\\GLOBALROOT\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume",
        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume",
        "\\\\?\\GLOBALROOT\\DosDevices\\",
        "\\\\?\\Volume{",
        "\\\\?\\\\\\.\\Device\\CSV{",
        "\\\\?\\\\\\.\\GLOBALROOT\\Device\\CSVVolume",
        "\\\\?\\\\\\.\\GLOBALROOT\\Device\\DosDevices\\",
        "\\\\?\\\\\\.\\GLOBALROOT\\Device\\HarddiskVolume",
        "\\\\?\\\\\\.\\GLOBALROOT\\DosDevices\\",
    };
    std::vector<Zyn::YString> prefixes;
    // Upper-casing must come before sorting, since a backslash sorts after "Z" but before "a". The
    // order has to match the byte comparison of the search in GetVolumeFromPath.
    for (const char* prefix : written)
        prefixes.emplace_back(UpperAscii(prefix));
    std::sort(prefixes.begin(), prefixes.end(), [](const Zyn::YString& a, const Zyn::YString& b) {
        return static_cast<const std::string&>(a) < static_cast<const std::string&>(b);
    });
    return prefixes;
}

} // namespace

const std::vector<Zyn::YString> YPath::s_volumePrefixes = BuildVolumePrefixes();

Zyn::YString YPath::GetVolumeFromPath(const Zyn::YString& text)
{
    // The added "/" makes a text that equals a prefix sort after it, so the search below still
    // finds that prefix one step back.
    const std::string s = AppendPathSep(text, "/");

    // "C:/dir" gives "C:", without the separator. An empty text has become "/" here and fails the
    // size test.
    if (s.size() > 1 && s[1] == ':' && IsAsciiLetter(s[0]))
        return Zyn::YString(s.substr(0, 2));

    // Only the greatest prefix that sorts below the text is tried.
    const std::string key = UpperAscii(s);
    const auto next = std::lower_bound(s_volumePrefixes.begin(), s_volumePrefixes.end(), key,
                                       [](const Zyn::YString& entry, const std::string& k) {
                                           return static_cast<const std::string&>(entry) < k;
                                       });
    if (next == s_volumePrefixes.begin())
        return Zyn::YString();
    const std::string& candidate = *(next - 1);
    // Sorting just below the text does not make an entry its prefix, so the match is checked here.
    if (key.compare(0, candidate.size(), candidate) != 0)
        return Zyn::YString();

    // The search starts behind the prefix, on the text in its original case. For
    // "\Device\HarddiskVolume3\dir" the prefix has 22 bytes, p is 23 and the volume is
    // "\Device\HarddiskVolume3".
    const std::string::size_type p = s.find('\\', candidate.size());
    // A prefix ending in a backslash is no volume by itself. In "\\?\C:\dir" it has 4 bytes, so p
    // must be 6, with the letter at 4 and the colon at 5; the volume is "\\?\C:".
    if (candidate.back() == '\\')
    {
        // The prefix introduces a drive: a letter, ":" and a backslash follow.
        if (p != std::string::npos && p == candidate.size() + 2 && IsAsciiLetter(s[p - 2]) &&
            s[p - 1] == ':')
            return Zyn::YString(s.substr(0, p));
        return Zyn::YString();
    }
    if (p != std::string::npos)
        return Zyn::YString(s.substr(0, p));
    return Zyn::YString(s);
}

Zyn::YString YPath::RemoveVolumeFromPath(const Zyn::YString& text)
{
    const Zyn::YString volume = GetVolumeFromPath(text);
    if (text == volume)
        return Zyn::YString();
    if (volume.empty())
        return text;
    // The needle includes the "/", so the separator goes with the volume: "C:/dir" becomes "dir".
    // Both sides are upper-cased to match without regard to ASCII case, while the erase works on
    // the original bytes.
    const std::string needle = UpperAscii(AppendPathSep(volume, "/"));
    const std::string::size_type at = UpperAscii(text).find(needle);
    if (at == std::string::npos)
        return text;
    std::string rest = text;
    rest.erase(at, needle.size());
    return Zyn::YString(std::move(rest));
}

bool YPath::IsPathDriveLetter(const Zyn::YString& text)
{
    std::string c = text;
    // Shortens this 8-byte prefix to the 4-byte "\\?\", so that the fixed positions tested below
    // apply to it as well.
    if (StartsWith(c, "\\\\?\\\\\\.\\"))
        c.replace(0, 8, "\\\\?\\");
    // Both prefixes are 26 bytes long and are replaced by the 12-byte "\DosDevices\", which leaves
    // one form to test.
    if (StartsWithNoCase(c, "\\\\?\\GLOBALROOT\\DosDevices\\") ||
        StartsWithNoCase(c, "\\\\.\\GLOBALROOT\\DosDevices\\"))
        c.replace(0, 26, "\\DosDevices\\");

    // Every character tested below is ASCII, so byte offsets and character
    // positions agree up to it.
    const Zyn::YString candidate(c);
    const unsigned int n = candidate.GetLength();
    // This and the later length tests must precede the indexing that follows them: position 1
    // needs 2 characters, position 5 needs 6 and position 13 needs 14.
    if (n < 2)
        return false;
    // Only the colon is tested here; the letter is checked in GetVolumeFromPath. "C:" and "C:/"
    // leave nothing and give true, "C:/a" leaves "a", and "1:" has no volume and comes back whole,
    // so both give false.
    if (c[1] == ':')
        return RemoveVolumeFromPath(candidate).empty();
    if (n < 6)
        return false;
    // The prefix fills positions 0 to 3 and the drive letter 4, which puts the colon at 5.
    if ((StartsWith(c, "\\\\?\\") || StartsWith(c, "\\\\.\\")) && c[5] == ':')
        return RemoveVolumeFromPath(candidate).empty();
    if (n < 14)
        return false;
    // Here the prefix fills positions 0 to 11, so the letter is at 12 and the colon at 13.
    if (StartsWithNoCase(c, "\\DosDevices\\") && c[13] == ':')
        return RemoveVolumeFromPath(candidate).empty();
    return false;
}

} // namespace File
} // namespace Zyn
