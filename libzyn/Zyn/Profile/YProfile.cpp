#include "Zyn/Profile/YProfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/Unix/Linux/FileServices.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/WholeFile.h"
#include "Zyn/File/YFile.h"
#include "Zyn/Profile/ProfileLock.h"
#include "Zyn/Profile/ProfileText.h"

namespace Zyn
{
namespace Profile
{

namespace
{

constexpr unsigned int kReadFlags = File::OPEN_READ | File::OPEN_EXCLUSIVE_LOCK;
constexpr unsigned int kCommitFlags = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE |
                                      File::OPEN_READ_WRITE | File::OPEN_EXCLUSIVE_LOCK;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr unsigned short kNewFileMode = 0600;

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{"libzyn/Zyn/Profile/YProfile", function, line};
}

// The whole file read through the open handle.
Memory::YHeap<unsigned char> ReadAll(const File::YFile& file)
{
    const unsigned long long size = file.GetSize();
    // The buffer reports its own size to the heap statistic.
    return file.ReadDataEx<unsigned char>(0, size + 1);
}

// The entries of a list grouped by name (ASCII case folded), each group in
// list order, so that the k-th entry of a name is found without a scan.
template <typename List>
std::map<YString, std::vector<typename List::value_type>, YString::CaseInsensitiveLess>
IndexByName(const List& list)
{
    std::map<YString, std::vector<typename List::value_type>, YString::CaseInsensitiveLess> index;
    for (const auto& entry : list)
        index[entry->m_name].push_back(entry);
    return index;
}

template <typename Index>
typename Index::mapped_type::value_type NthNamed(const Index& index, const YString& name,
                                                 std::size_t k)
{
    const auto found = index.find(name);
    if (found == index.end() || k >= found->second.size())
        return typename Index::mapped_type::value_type();
    return found->second[k];
}

YProfile::SectionList DeepCopy(const YProfile::SectionList& list)
{
    YProfile::SectionList copy;
    for (const boost::shared_ptr<YProfile::Section>& section : list)
    {
        boost::shared_ptr<YProfile::Section> newSection(new YProfile::Section(*section));
        newSection->m_keys.clear();
        for (const boost::shared_ptr<YProfile::Key>& key : section->m_keys)
            newSection->m_keys.push_back(boost::shared_ptr<YProfile::Key>(new YProfile::Key(*key)));
        copy.push_back(newSection);
    }
    return copy;
}

} // namespace

YProfile::Key::Key(YString line)
    : m_line(std::move(line))
    , m_deleted(false)
{
    const Text::Range content = Text::ContentOf(m_line);
    // A line without "=" is a key with an empty value.
    const std::size_t equals = std::min(m_line.find('=', content.first), content.second);
    const Text::Range name = Text::TrimRange(m_line, Text::Range(content.first, equals));
    if (name.first == name.second)
        return;
    const Text::Range value =
        Text::TrimRange(m_line, Text::Range(std::min(equals + 1, content.second), content.second));
    m_name.assign(m_line, name.first, name.second - name.first);
    m_value.assign(m_line, value.first, value.second - value.first);
}

YProfile::Section::Section(YString line)
    : m_name(Validate(line))
    , m_line(std::move(line))
    , m_deleted(false)
{
}

YString YProfile::Section::Validate(YString line)
{
    const Text::Range content = Text::ContentOf(line);
    if (content.second - content.first < 2 || line[content.first] != '[' ||
        line[content.second - 1] != ']')
        return YString();
    const Text::Range name =
        Text::TrimRange(line, Text::Range(content.first + 1, content.second - 1));
    return YString(line.substr(name.first, name.second - name.first));
}

YProfile::YProfile()
    : m_path(YString())
{
}

YProfile::YProfile(const std::vector<YString>& arguments)
    : m_path(YString())
{
    ParseCommandLine(arguments);
}

YProfile::YProfile(File::YPath path, Time::YDuration timeout)
    : m_path(std::move(path))
{
    ReadWithRetry(nullptr, timeout);
}

YProfile::YProfile(File::YPath path, const std::vector<YString>& arguments, Time::YDuration timeout)
    : m_path(std::move(path))
{
    ReadWithRetry(&arguments, timeout);
}

YProfile::~YProfile() = default;

namespace
{
// Whether the open failed only because another opener has the file now:
// its lock (refused, never waited for) or a busy file. Everything else (no
// access, no such directory, a broken disk) stays so and is raised at once.
bool IsBusy(const Exception::YError& error)
{
    if (error.GetType() == Exception::EXCEPTION_TYPE_CCODE)
        return error.GetCcode() == ZYNERR_FILE_ACCESS_DENIED;
    if (error.GetType() != Exception::EXCEPTION_TYPE_ERRNO)
        return false;
    const int number = static_cast<int>(error.GetOriginalCcode());
    return number == EBUSY || number == EAGAIN || number == EWOULDBLOCK || number == ETXTBSY;
}
} // namespace

void YProfile::ReadWithRetry(const std::vector<YString>* arguments, Time::YDuration timeout)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.AsNanoseconds());
    for (;;)
    {
        if (std::chrono::steady_clock::now() > deadline)
            File::Detail::RaiseCode(ZYNERR_IO_TIMEOUT, File::Detail::kLogZynExc,
                                    Site("YProfile", __LINE__),
                                    "Timed out opening profile " + m_path.AsUnixPath());
        try
        {
            OpenInternal();
            if (arguments != nullptr)
                ParseCommandLine(*arguments);
            return;
        }
        catch (const Exception::YError& e)
        {
            if (!IsBusy(e))
                throw;
        }
        // The pause runs without the profile lock unless the caller holds it.
        std::this_thread::sleep_for(kRetryPause);
    }
}

void YProfile::OpenInternal()
{
    Thread::YMutex::YLock lock = Lock();
    m_sections.clear();
    if (m_path.IsEmpty() || !File::DoesFileExist(m_path))
        return;
    File::YFile file(m_path, kReadFlags);
    Memory::YHeap<unsigned char> bytes = ReadAll(file);
    file.Close();
    Parse(bytes, m_sections);
}

void YProfile::Parse(const Memory::YHeap<unsigned char>& bytes, SectionList& list)
{
    YString text;
    if (bytes.Size() != 0)
        text.assign(reinterpret_cast<const char*>(bytes.Cast<unsigned char>()), bytes.Size());
    ParseText(text, list);
}

void YProfile::ParseText(const YString& text, SectionList& list)
{
    auto current = boost::shared_ptr<Section>(new Section());
    for (YString& line : Text::SplitLines(text))
    {
        if (!Section::Validate(line).empty())
        {
            list.push_back(current);
            current.reset(new Section(std::move(line)));
        }
        else
        {
            current->m_keys.push_back(boost::shared_ptr<Key>(new Key(std::move(line))));
        }
    }
    list.push_back(current);
}

void YProfile::MergeFileCopy(SectionList& fileCopy)
{
    // The k-th section or key of a name in the file pairs with the k-th of
    // that name here; nameless lines never pair, so no comment is overwritten.
    // A section or key read from the file and left unchanged here that the
    // file no longer holds was deleted by another writer: it goes.
    const auto sectionIndex = IndexByName(m_sections);
    std::map<YString, unsigned int, YString::CaseInsensitiveLess> sectionSeen;
    std::set<const Section*> pairedSections;
    std::set<const Key*> pairedKeys;
    for (const boost::shared_ptr<Section>& fileSection : fileCopy)
    {
        const boost::shared_ptr<Section> own =
            NthNamed(sectionIndex, fileSection->m_name, sectionSeen[fileSection->m_name]++);
        if (!own)
        {
            // Nameless lines (comments, blanks) the other writer added stay
            // with the section they belong to.
            if (fileSection->m_name.empty())
                m_sections.push_front(fileSection);
            else
                m_sections.push_back(fileSection);
            pairedSections.insert(fileSection.get());
            for (const boost::shared_ptr<Key>& key : fileSection->m_keys)
                pairedKeys.insert(key.get());
            continue;
        }
        pairedSections.insert(own.get());
        if (own->m_deleted)
            continue;
        const auto keyIndex = IndexByName(own->m_keys);
        std::map<YString, unsigned int, YString::CaseInsensitiveLess> keySeen;
        std::list<boost::shared_ptr<Key>> added;
        for (const boost::shared_ptr<Key>& fileKey : fileSection->m_keys)
        {
            if (fileKey->m_name.empty())
                continue;
            const boost::shared_ptr<Key> ownKey =
                NthNamed(keyIndex, fileKey->m_name, keySeen[fileKey->m_name]++);
            if (!ownKey)
            {
                added.push_front(fileKey);
                pairedKeys.insert(fileKey.get());
            }
            else
            {
                pairedKeys.insert(ownKey.get());
                if (!ownKey->m_line.empty() && !ownKey->m_deleted)
                {
                    ownKey->m_value = fileKey->m_value;
                    ownKey->m_line = fileKey->m_line;
                }
            }
        }
        own->m_keys.splice(own->m_keys.begin(), added);
    }
    for (const boost::shared_ptr<Section>& section : m_sections)
    {
        const bool sectionGone = !section->m_name.empty() && !section->m_line.empty() &&
                                 pairedSections.count(section.get()) == 0;
        bool written = false;
        for (const boost::shared_ptr<Key>& key : section->m_keys)
        {
            if (key->m_name.empty() || key->m_deleted)
                continue;
            if (key->m_line.empty())
                written = true;
            else if (sectionGone || pairedKeys.count(key.get()) == 0)
                key->m_deleted = true;
        }
        // A deleted section comes back only for keys written here since.
        if (sectionGone && !written)
        {
            section->m_deleted = true;
            for (const boost::shared_ptr<Key>& key : section->m_keys)
                key->m_deleted = true;
        }
    }
}

YString YProfile::Render()
{
    YString text;
    const YString eol = Text::DominantTerminator(m_sections);
    // A line that lacks its terminator (the file's last line) gets one as
    // soon as something follows it.
    auto put = [&text, &eol](const YString& line) {
        if (!text.empty() && text.back() != '\n' && text.back() != '\r')
            text += eol;
        text += line;
    };
    // A line written here ends like the line before it: a file of LF lines
    // stays one, and a blank line after a lone CR is never written as an LF
    // that would join that CR into one CR LF.
    auto ending = [&text, &eol]() {
        const YString before = Text::TerminatorOfText(text);
        return before.empty() ? eol : before;
    };
    boost::shared_ptr<Section> previous;
    for (auto section = m_sections.begin(); section != m_sections.end();)
    {
        if ((*section)->m_deleted)
        {
            section = m_sections.erase(section);
            continue;
        }
        auto& keys = (*section)->m_keys;
        for (auto key = keys.begin(); key != keys.end();)
            key = (*key)->m_deleted ? keys.erase(key) : std::next(key);
        if (!(*section)->m_name.empty())
        {
            if ((*section)->m_line.empty())
            {
                // A section made in memory is set off from what comes before.
                // The blank line becomes a line of the section before, so
                // that the next commit writes it again.
                if (!text.empty() && !Text::EndsWithBlankLine(text))
                {
                    const YString blank = ending();
                    put(blank);
                    if (previous)
                        previous->m_keys.push_back(boost::shared_ptr<Key>(new Key(blank)));
                }
                (*section)->m_line = "[" + (*section)->m_name + "]" + ending();
            }
            put((*section)->m_line);
        }
        for (const boost::shared_ptr<Key>& key : keys)
        {
            if (key->m_line.empty())
            {
                const YString end = ending();
                key->m_line = key->m_name.empty() ? end : key->m_name + "=" + key->m_value + end;
            }
            put(key->m_line);
        }
        previous = *section;
        ++section;
    }
    return text;
}

void YProfile::Commit()
{
    Thread::YMutex::YLock lock = Lock();
    if (m_path.IsEmpty())
        return;
    // A new profile is readable by its owner only. What others could change
    // (a link, a file of another's) is refused before the lock is taken.
    const File::YWholeFile file(m_path, File::YWholeFile::ReadWriteCreate,
                                File::YWholeFile::kDefaultLimit, kNewFileMode);
    const int error = File::Linux::TakeExclusiveLock(file.GetDescriptor());
    if (error == EWOULDBLOCK)
        File::Detail::RaiseCode(ZYNERR_FILE_ACCESS_DENIED, File::Detail::kLogZynExc,
                                Site("Commit", __LINE__),
                                "Could not open file " + m_path.AsUnixPath());
    if (error != 0)
        File::Detail::RaiseErrno(error, File::Detail::kLogZynExc, Site("Commit", __LINE__),
                                 "Could not open file " + m_path.AsUnixPath());
    const std::string old = file.Read();
    // NUL bytes at the end of the file are no lines; a commit that changes
    // nothing else leaves them where they are.
    const YString oldText(old);
    SectionList fileCopy;
    ParseText(oldText, fileCopy);
    // The merge and the rendering change this object; a failed write puts it
    // back as it was, so that a later commit still knows what was written.
    SectionList saved = DeepCopy(m_sections);
    try
    {
        MergeFileCopy(fileCopy);
        const YString text = Render();
        if (static_cast<const std::string&>(text) != static_cast<const std::string&>(oldText))
            file.Rewrite(old, text);
    }
    catch (...)
    {
        m_sections.swap(saved);
        throw;
    }
}

void YProfile::ParseCommandLine(const std::vector<YString>& arguments)
{
    std::map<YString, YString, YString::CaseInsensitiveLess> table;
    for (const YString& argument : arguments)
    {
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos)
            continue;
        YString name = Text::Trim(YString(argument.substr(0, equals)));
        YString value = Text::Trim(YString(argument.substr(equals + 1)));
        if (name.empty() || name.front() != '-')
            continue;
        name.erase(0, 1);
        if (name.find_first_of(" \t\r\n") != std::string::npos)
            continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = YString(value.substr(1, value.size() - 2));
        table.emplace(std::move(name), std::move(value));
    }
    Thread::YMutex::YLock lock = Lock();
    m_overrides.swap(table);
}

boost::shared_ptr<YProfile> YProfile::Copy() const
{
    Thread::YMutex::YLock lock = Lock();
    boost::shared_ptr<YProfile> copy(new YProfile());
    for (const boost::shared_ptr<Section>& section : m_sections)
    {
        boost::shared_ptr<Section> newSection(new Section());
        newSection->m_name = section->m_name;
        for (const boost::shared_ptr<Key>& key : section->m_keys)
        {
            boost::shared_ptr<Key> newKey(new Key());
            newKey->m_name = key->m_name;
            newKey->m_value = key->m_value;
            newSection->m_keys.push_back(newKey);
        }
        copy->m_sections.push_back(newSection);
    }
    return copy;
}

void YProfile::Clear(bool commit)
{
    Thread::YMutex::YLock lock = Lock();
    for (const boost::shared_ptr<Section>& section : m_sections)
    {
        section->m_deleted = true;
        for (const boost::shared_ptr<Key>& key : section->m_keys)
            key->m_deleted = true;
    }
    if (commit)
        Commit();
}

void YProfile::Release()
{
    Thread::YMutex::YLock lock = Lock();
    m_path = File::YPath(YString());
}

File::YPath YProfile::GetPath() const
{
    Thread::YMutex::YLock lock = Lock();
    return m_path;
}

Thread::YMutex::YLock YProfile::Lock() const
{
    return Profile::Lock();
}

Thread::YMutex YProfile::GetBackingMutex()
{
    return GetMutex();
}

bool YProfile::IsLockedByMe() const
{
    return GetMutex().IsOwnedByCaller();
}

} // namespace Profile
} // namespace Zyn
