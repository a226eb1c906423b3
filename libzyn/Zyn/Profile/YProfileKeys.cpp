/*
 * Looks up, lists, changes and deletes the sections and keys that a profile holds in memory. The
 * calls that touch the lists take the lock first, then walk shared section and key objects,
 * comparing names without regard to case, so the first match wins. Values from the command line
 * sit apart in m_overrides and are consulted by the two GetKeyValue forms alone. Deleting sets a
 * flag and leaves the entry in its list, where a later PutKeyValue can revive it. PutKeyValue
 * refuses text that would not survive being written and read again, and reports real changes
 * through m_changeSignal.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Match/Match.h"
#include "Zyn/Profile/ProfileText.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Util/YMacroManager.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Profile
{

namespace
{

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{"libzyn/Zyn/Profile/YProfileKeys", function, line};
}

// Callers go on to dereference the section or key they looked for, which is valid only because
// this never returns. The line number is passed in because __LINE__ written here would name this
// helper instead of the failing lookup.
[[noreturn]] void RaiseMissing(const char* function, unsigned int line, const char* what,
                               const YString& name)
{
    File::Detail::RaiseCode(ZYNERR_PROFILE_OPTION_NOT_FOUND, File::Detail::kLogZynExc,
                            Site(function, line), what + name);
}

// The empty test has to come first, since front() and back() need at least one character. An empty
// text has no outer blank, so empty values pass.
bool HasOuterBlank(const YString& text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

// Whether the line written for a section, key and value reads back as the
// same section, key and value. The reader ends a line at CR, LF and NUL, cuts
// it at the first ";" and "#", trims blanks at both ends, splits a key line
// at the first "=" and takes a line in brackets as a section header.
bool ReadsBack(const YString& section, const YString& key, const YString& value, const char*& what)
{
    // The length is given so that the NUL becomes part of the set; without it the string would end
    // after CR and LF.
    static const std::string kBreaks("\r\n\0", 3);
    // Set before each group of checks, so that on a false return it names the part that was
    // refused.
    what = "section name";
    if (section.find_first_of(kBreaks) != std::string::npos ||
        section.find_first_of("];#") != std::string::npos || HasOuterBlank(section))
        return false;
    what = "key name";
    // A key starting with "[" could be taken for a section header, and one holding "=" would be
    // split too early: "k=x" with value "v" would read back as key "k", value "x=v".
    if (key.empty() || key.find_first_of(kBreaks) != std::string::npos ||
        key.find_first_of("=;#") != std::string::npos || key.front() == '[' || HasOuterBlank(key))
        return false;
    what = "value for key";
    // An "=" is allowed here because the reader splits at the first one, so "path=a=b" still gives
    // "a=b".
    return value.find_first_of(kBreaks) == std::string::npos &&
           value.find_first_of(";#") == std::string::npos && !HasOuterBlank(value);
}

// Raises before anything is changed. A bad section name is quoted itself, while a bad value is
// reported by its key, as in "Invalid profile value for key k". The comparison below depends on
// the exact words "section name" set in ReadsBack.
void CheckWritable(const YString& section, const YString& key, const YString& value)
{
    const char* what = "";
    if (!ReadsBack(section, key, value, what))
        File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, File::Detail::kLogZynExc,
                                Site("PutKeyValue", __LINE__),
                                YString("Invalid profile ") + what + " " +
                                    (std::string(what) == "section name" ? section : key));
}

} // namespace

// Takes no lock, like the other Find helpers, so the caller must hold it while using the list.
// Where a name occurs twice, the first section hides the later one: with port=5120 in the first
// and port=7000 in the second, lookups see 5120.
boost::shared_ptr<YProfile::Section> YProfile::FindSection(const SectionList& list,
                                                           const YString& name) const
{
    for (const boost::shared_ptr<Section>& section : list)
        if (Text::EqualsFolded(section->m_name, name))
            return section;
    return boost::shared_ptr<Section>();
}

// Accepts a null section and answers null, so the result of FindSection can be passed straight in.
// Deleted keys are found too; callers that care test m_deleted themselves.
boost::shared_ptr<YProfile::Key> YProfile::FindKey(const boost::shared_ptr<Section>& section,
                                                   const YString& name) const
{
    if (section)
        for (const boost::shared_ptr<Key>& key : section->m_keys)
            if (Text::EqualsFolded(key->m_name, name))
                return key;
    return boost::shared_ptr<Key>();
}

std::vector<boost::shared_ptr<YProfile::Key>>
YProfile::FindKeyMulti(const boost::shared_ptr<Section>& section, const YString& key) const
{
    std::vector<boost::shared_ptr<Key>> found;
    if (section)
        for (const boost::shared_ptr<Key>& entry : section->m_keys)
            if (Text::EqualsFolded(entry->m_name, key))
                found.push_back(entry);
    return found;
}

// The pointer refers into m_overrides, so it is to be used while the caller still holds the lock.
const YString* YProfile::FindOverride(const YString& key) const
{
    const auto found = m_overrides.find(key);
    return found == m_overrides.end() ? nullptr : &found->second;
}

bool YProfile::IsSet(const YString& section, const YString& key) const
{
    Thread::YMutex::YLock lock = Lock();
    return static_cast<bool>(FindKey(FindSection(m_sections, section), key));
}

YString YProfile::GetKeyValue(const YString& section, const YString& key) const
{
    Thread::YMutex::YLock lock = Lock();
    // Overrides come before the section lookup, so a key given on the command line is found even
    // under a section that does not exist.
    if (const YString* value = FindOverride(key))
        return Util::ExpandMacros(*value);
    const boost::shared_ptr<Section> found = FindSection(m_sections, section);
    if (!found)
        RaiseMissing("GetKeyValue", __LINE__, "No such section ", section);
    const boost::shared_ptr<Key> entry = FindKey(found, key);
    if (!entry || entry->m_deleted)
        RaiseMissing("GetKeyValue", __LINE__, "No such key ", key);
    return Util::ExpandMacros(entry->m_value);
}

YString YProfile::GetKeyValue(const YString& section, const YString& key,
                              const YString& defaultValue) const
{
    Thread::YMutex::YLock lock = Lock();
    if (const YString* value = FindOverride(key))
        return Util::ExpandMacros(*value);
    const boost::shared_ptr<Key> entry = FindKey(FindSection(m_sections, section), key);
    return Util::ExpandMacros(entry ? entry->m_value : defaultValue);
}

std::vector<YString> YProfile::GetKeyValues(const YString& section, const YString& key) const
{
    Thread::YMutex::YLock lock = Lock();
    const boost::shared_ptr<Section> found = FindSection(m_sections, section);
    if (!found)
        RaiseMissing("GetKeyValues", __LINE__, "No such section ", section);
    std::vector<YString> values;
    // Values are returned as stored, without overrides or macro expansion, in list order.
    for (const boost::shared_ptr<Key>& entry : FindKeyMulti(found, key))
        values.push_back(entry->m_value);
    if (values.empty())
        RaiseMissing("GetKeyValues", __LINE__, "No such key ", key);
    return values;
}

std::vector<YString> YProfile::GetSections(const Match::Descriptor& descriptor) const
{
    Thread::YMutex::YLock lock = Lock();
    std::vector<YString> names;
    for (const boost::shared_ptr<Section>& section : m_sections)
        if (!section->m_name.empty() && !section->m_deleted &&
            Match::Check(section->m_name, descriptor))
            names.push_back(section->m_name);
    return names;
}

void YProfile::EnumSections(boost::function<bool(const YString&)> function,
                            const Match::Descriptor& descriptor)
{
    // Checked before the lookup, so an empty function raises even when there is nothing to
    // enumerate.
    if (function.empty())
        Exception::ThrowAsYError(boost::bad_function_call());
    Thread::YMutex::YLock lock = Lock();
    // GetSections takes the lock again on the same thread, so the mutex has to allow that. It
    // returns a copy of the names, which lets the function change the section list during the
    // loop.
    for (const YString& name : GetSections(descriptor))
        if (!function(name))
            return;
}

void YProfile::EnumKeys(const YString& section,
                        boost::function<bool(const YString&, const YString&)> function,
                        const Match::Descriptor& descriptor)
{
    if (function.empty())
        Exception::ThrowAsYError(boost::bad_function_call());
    Thread::YMutex::YLock lock = Lock();
    const boost::shared_ptr<Section> found = FindSection(m_sections, section);
    if (!found)
        return;
    // A copy, so that the function may change the section.
    const std::list<boost::shared_ptr<Key>> keys = found->m_keys;
    for (const boost::shared_ptr<Key>& key : keys)
        if (!key->m_name.empty() && Match::Check(key->m_name, descriptor) &&
            !function(key->m_name, key->m_value))
            return;
}

// Uses a section name and a value that pass ReadsBack, so the answer depends on the key alone.
bool YProfile::IsWritableKeyName(const YString& key)
{
    const char* what = "";
    return ReadsBack(YString("s"), key, YString(), what);
}

bool YProfile::PutKeyValue(const YString& section, const YString& key, const YString& value)
{
    // Runs before the lock and before any change, so a refused call leaves the profile as it was
    // and sends no signal.
    CheckWritable(section, key, value);
    Thread::YMutex::YLock lock = Lock();
    boost::shared_ptr<Section> found = FindSection(m_sections, section);
    const bool newSection = !found;
    if (newSection)
    {
        found.reset(new Section());
        found->m_name = section;
    }
    found->m_deleted = false;
    boost::shared_ptr<Key> entry = FindKey(found, key);
    // The same value under another spelling of the name, such as "K" for "k", counts as no change
    // and keeps the old spelling. A deleted key goes on even with an equal value, because reviving
    // it is a change.
    if (entry && !entry->m_deleted && entry->m_value == value)
        return false;
    if (!entry)
    {
        // After the last named key, ahead of trailing comments and blanks.
        auto at = found->m_keys.end();
        // Entries without a name are comments and blank lines. With x=1, "; note" and a blank
        // line, the position moves back two places and the new key lands right after x.
        while (at != found->m_keys.begin() && (*std::prev(at))->m_name.empty())
            --at;
        entry.reset(new Key());
        found->m_keys.insert(at, entry);
    }
    entry->m_name = key;
    entry->m_value = value;
    entry->m_line.clear();
    entry->m_deleted = false;
    if (newSection)
    {
        // Keys of the nameless section stand before the first header, so that section has to lead
        // the list.
        if (section.empty())
            m_sections.push_front(found);
        else
            m_sections.push_back(found);
    }
    m_changeSignal(section, key, value);
    return true;
}

void YProfile::DeleteKey(const YString& section, const YString& key)
{
    Thread::YMutex::YLock lock = Lock();
    const boost::shared_ptr<Key> entry = FindKey(FindSection(m_sections, section), key);
    if (!entry)
        return;
    // Marks the first key of that name and keeps it in the list. The signal carries an empty
    // value.
    entry->m_deleted = true;
    m_changeSignal(section, key, YString());
}

void YProfile::DeleteSection(const YString& section)
{
    Thread::YMutex::YLock lock = Lock();
    const boost::shared_ptr<Section> found = FindSection(m_sections, section);
    if (!found)
        return;
    found->m_deleted = true;
    // The keys are marked as well, so that reviving the section through PutKeyValue does not bring
    // its old keys back with it.
    for (const boost::shared_ptr<Key>& key : found->m_keys)
        key->m_deleted = true;
    m_changeSignal(section, YString(), YString());
}

} // namespace Profile
} // namespace Zyn
