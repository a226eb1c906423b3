#pragma once

#include <list>
#include <map>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Match/Descriptor.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Signal/OptionalLastCombiner.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Profile
{

// An ini profile file in memory. Every line is kept as read, terminator
// included, so that a Commit rewrites unchanged lines byte for byte; only keys
// written through PutKeyValue and sections made in memory get new lines.
// Every operation holds the process-wide profile lock (ProfileLock.h); Parse,
// FindSection, FindKey and FindKeyMulti expect their caller to hold it.
// Between processes the file is read and rewritten under an exclusive flock
// taken with the open and never waited for.
class YProfile
{
public:
    class Key
    {
    public:
        // Parses a line (terminator included): text cut at the first ";" and
        // "#", trimmed, split at the first "="; a non-empty part ahead of "="
        // names a key, anything else is a nameless line.
        explicit Key(Zyn::YString line = Zyn::YString());

        Zyn::YString m_name;
        Zyn::YString m_value;
        Zyn::YString m_line; // as read; empty once written through PutKeyValue
        bool m_deleted;
    };

    class Section
    {
    public:
        // Parses a header line (terminator included); the nameless section by
        // default.
        explicit Section(Zyn::YString line = Zyn::YString());

        // The name a line declares as a header, or the empty text.
        static Zyn::YString Validate(Zyn::YString line);

        Zyn::YString m_name;
        Zyn::YString m_line;
        std::list<boost::shared_ptr<Key>> m_keys;
        bool m_deleted;
    };

    using SectionList = std::list<boost::shared_ptr<Section>>;
    using ChangeSignal = Zyn::Signal::YSignal<
        void(const Zyn::YString&, const Zyn::YString&, const Zyn::YString&),
        Zyn::Signal::OptionalLastCombiner<void>,
        boost::function<void(const Zyn::YString&, const Zyn::YString&, const Zyn::YString&)>>;

    // An empty profile without a file.
    YProfile();
    // An empty profile without a file, with the arguments' overrides.
    explicit YProfile(const std::vector<Zyn::YString>& arguments);
    // Reads the file, retrying every 50 ms while another opener holds its
    // lock (or the file is busy); past the time-out raises ZYNERR_IO_TIMEOUT
    // (103) "Timed out opening profile <path>". A missing file gives an empty
    // profile; every other error (a file this process may not read, for one)
    // propagates at once with the path.
    YProfile(Zyn::File::YPath path, Zyn::Time::YDuration timeout);
    YProfile(Zyn::File::YPath path, const std::vector<Zyn::YString>& arguments,
             Zyn::Time::YDuration timeout);
    // Never writes the file.
    ~YProfile();
    YProfile(const YProfile&) = delete;
    YProfile& operator=(const YProfile&) = delete;

    // Re-reads the file into the section list; the overrides stay.
    void OpenInternal();
    // Appends the sections parsed from bytes to list (always the nameless
    // section first). Touches nothing else.
    static void Parse(const Zyn::Memory::YHeap<unsigned char>& bytes, SectionList& list);
    static void ParseText(const Zyn::YString& text, SectionList& list);
    // Merges the file's current content into this object and rewrites the
    // file in place (same inode, mode and owner), then fsyncs it; a missing
    // file is created with mode 0600. A lock held elsewhere fails with
    // ZYNERR_FILE_ACCESS_DENIED (79) and changes nothing. The rewrite is whole
    // or nothing: room for the new length is allocated and synced first, and
    // a failed step (a full disk, a file-size limit: SIGXFSZ is ignored
    // meanwhile) puts the old bytes back and raises. When the merged text
    // equals the file, the file is not written. Does nothing for a profile
    // without a path.
    void Commit();
    // Replaces the override table with the "-key=value" arguments.
    void ParseCommandLine(const std::vector<Zyn::YString>& arguments);
    // A detached copy of names and values: no path, no overrides, no lines.
    boost::shared_ptr<YProfile> Copy() const;
    // Marks every section and key deleted; commits when commit is set.
    void Clear(bool commit);
    // Forgets the path: the object stays readable and is never written again.
    void Release();
    Zyn::File::YPath GetPath() const;

    Zyn::Thread::YMutex::YLock Lock() const;
    static Zyn::Thread::YMutex GetBackingMutex();
    bool IsLockedByMe() const;

    // First section / key of that name (ASCII case folded), or empty.
    boost::shared_ptr<Section> FindSection(const SectionList& list, const Zyn::YString& name) const;
    boost::shared_ptr<Key> FindKey(const boost::shared_ptr<Section>& section,
                                   const Zyn::YString& name) const;
    std::vector<boost::shared_ptr<Key>> FindKeyMulti(const boost::shared_ptr<Section>& section,
                                                     const Zyn::YString& key) const;
    // Whether key is a key name that PutKeyValue writes and the file gives
    // back as itself (the check PutKeyValue makes of its key).
    static bool IsWritableKeyName(const Zyn::YString& key);

    // Whether the first section of that name holds the key (overrides and
    // deleted marks play no part).
    bool IsSet(const Zyn::YString& section, const Zyn::YString& key) const;
    // The override, else the key's value, macros expanded. A missing section
    // or key (or a deleted key) raises ZYNERR_PROFILE_OPTION_NOT_FOUND (20)
    // "No such section <name>" / "No such key <name>".
    Zyn::YString GetKeyValue(const Zyn::YString& section, const Zyn::YString& key) const;
    // As above; a missing section or key gives defaultValue, expanded.
    Zyn::YString GetKeyValue(const Zyn::YString& section, const Zyn::YString& key,
                             const Zyn::YString& defaultValue) const;
    // Every value of the key in the section, as stored; missing raises 20.
    std::vector<Zyn::YString> GetKeyValues(const Zyn::YString& section,
                                           const Zyn::YString& key) const;
    // Names of the live named sections that pass the descriptor.
    std::vector<Zyn::YString> GetSections(const Zyn::Match::Descriptor& descriptor) const;
    // Calls function with each such name until it returns false; an empty
    // function raises the framework's empty-function YError.
    void EnumSections(boost::function<bool(const Zyn::YString&)> function,
                      const Zyn::Match::Descriptor& descriptor);
    // Calls function with each named key of the section (name, value as
    // stored) that passes the descriptor, until it returns false; an empty
    // function raises the framework's empty-function YError.
    void EnumKeys(const Zyn::YString& section,
                  boost::function<bool(const Zyn::YString&, const Zyn::YString&)> function,
                  const Zyn::Match::Descriptor& descriptor);
    // Sets the key in memory and emits the change signal; false when the key
    // already held that value. Only what reads back as written is taken: a
    // section, key or value holding CR, LF, NUL, ";" or "#" or with a blank
    // or tab at either end, a key that is empty, holds "=" or starts with
    // "[", and a section name holding "]" raise ZYNERR_INVALID_PARAM (58) and
    // change nothing. The empty section name is the nameless section.
    bool PutKeyValue(const Zyn::YString& section, const Zyn::YString& key,
                     const Zyn::YString& value);
    // Marks the key / the section and its keys deleted and emits the change
    // signal; nothing happens when it is missing.
    void DeleteKey(const Zyn::YString& section, const Zyn::YString& key);
    void DeleteSection(const Zyn::YString& section);

    // A typed read through GetKeyValue(section, key, default as text); see
    // ProfileGet.cpp for the instantiated types. A text that is no value of
    // the type raises ZYNERR_PARSE_FAILURE (126): for unsigned int and
    // unsigned long long, a number outside the range and a negative number
    // ("-1") included.
    template <typename T>
    T Get(const Zyn::YString& section, const Zyn::YString& key, const T& defaultValue) const;

    // Emitted with (section, key, value) by PutKeyValue, DeleteKey and
    // DeleteSection, with the profile lock held.
    ChangeSignal m_changeSignal;

private:
    void ReadWithRetry(const std::vector<Zyn::YString>* arguments, Zyn::Time::YDuration timeout);
    const Zyn::YString* FindOverride(const Zyn::YString& key) const;
    void MergeFileCopy(SectionList& fileCopy);
    Zyn::YString Render();

    Zyn::File::YPath m_path;
    SectionList m_sections;
    std::map<Zyn::YString, Zyn::YString, Zyn::YString::CaseInsensitiveLess> m_overrides;
};

template <>
bool YProfile::Get<bool>(const Zyn::YString&, const Zyn::YString&, const bool&) const;
template <>
Zyn::YString YProfile::Get<Zyn::YString>(const Zyn::YString&, const Zyn::YString&,
                                         const Zyn::YString&) const;
template <>
unsigned int YProfile::Get<unsigned int>(const Zyn::YString&, const Zyn::YString&,
                                         const unsigned int&) const;
template <>
unsigned long long YProfile::Get<unsigned long long>(const Zyn::YString&, const Zyn::YString&,
                                                     const unsigned long long&) const;
// Unsigned 16-bit numbers (ports): text that is no unsigned number, a sign
// or a value out of range included, raises 111.
template <>
unsigned short YProfile::Get<unsigned short>(const Zyn::YString&, const Zyn::YString&,
                                             const unsigned short&) const;
// Durations are read with the configuration grammar (Util/FromString.h); the
// default passes through its full display text ("1 hour, 40 minutes").
template <>
Zyn::Time::YDuration YProfile::Get<Zyn::Time::YDuration>(const Zyn::YString&, const Zyn::YString&,
                                                         const Zyn::Time::YDuration&) const;

} // namespace Profile
} // namespace Zyn
