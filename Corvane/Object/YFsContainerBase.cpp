/*
 * Turns selected job paths and options into selection rules, lists directories against those
 * rules, and runs the configured scripts around a backup. SetSelection and most options go through
 * AddDescriptor, which feeds both the object's own selections and the all-schedules set;
 * BuildFilters adds the exclusions when a listing or backup begins, so Enumerate relies on
 * ListingBegin having run for filtered results. A backup starts with the pre-execute script, hands
 * out the protected-path pass before the base's passes, and runs the post-execute script before
 * the base closes. m_mutex guards the protected paths and the step to the first pass.
 */
#include "Corvane/Object/YFsContainerBase.h"

#include <fcntl.h>

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Object/ObjectDocument.h"
#include "Corvane/Object/YScriptRunner.h"
#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/Environment.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/ExactDescriptor.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YStream.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/RestorePaths.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;
using Backup::File::YSelectionDescriptor;
using Backup::File::YSelectionPathDescriptor;

namespace
{
// ObjectLog.h declares the same name in Corvane::Object, which is opened by a using directive
// above; including that header here would make the unqualified name ambiguous.
const char kSourceFile[] = "Corvane/Object/YFsContainerBase";
constexpr unsigned int kInvalidAttributes = 0xFFFFFFFFu;
// The most output a script may write before it is killed.
constexpr unsigned long long kScriptOutputCap = 16ull << 20;
constexpr unsigned int kPathIdDatabase = 9;

// [configuration] scriptTimeout: a duration, or "none" for no limit; unset,
// the job time-out ([configuration] jobTimeout, 4 hours by default).
Zyn::Time::YDuration ScriptTimeout()
{
    // The key is read as text first, so that "none" and an unset key are told apart before a
    // duration is converted. With scriptTimeout unset and jobTimeout at 6 hours the result is 6
    // hours; with both unset it is 4.
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    const Zyn::YString text =
        profile->GetKeyValue("configuration", "scriptTimeout", Zyn::YString());
    // Zero stands for no limit here, not for a script that ends at once.
    if (text == "none")
        return Zyn::Time::YDuration::Zero();
    const Zyn::Time::YDuration jobTimeout = profile->Get<Zyn::Time::YDuration>(
        "configuration", "jobTimeout", Zyn::Time::YDuration(Zyn::Time::PRECISION_HOUR, 4));
    if (text.empty())
        return jobTimeout;
    return profile->Get<Zyn::Time::YDuration>("configuration", "scriptTimeout", jobTimeout);
}

bool IsFollowableDirectory(const Zyn::File::YPath& path)
{
    // Unreadable attributes are ruled out before the flags are looked at: the marker has every bit
    // set, so a flag test on it would succeed. A missing path is therefore not followable.
    const unsigned int attributes = Zyn::File::GetAttributesNoException(path);
    return attributes != kInvalidAttributes &&
           Backup::File::IsFollowableDirectoryFromZynAttributes(path, attributes);
}

// Takes the line from the caller, since __LINE__ in here would give the same place for every
// refused option.
Zyn::Exception::YError OptionError(unsigned int line, const Zyn::YString& text)
{
    return MakeJobError(kErrorInvalidParam, kSourceFile, line, "SetOptions", text);
}
} // namespace

YFsContainerBase::YFsContainerBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : YObject(parent, std::move(objectInfo))
{
    // m_job is already set by the base constructor. An object without a job, or in a job that is
    // not a backup, skips the snapshot test.
    if (m_job != nullptr && m_job->IsBackup())
    {
        const YJobBase::SNAP_MODE mode = m_job->GetSnapshotType();
        if (mode != YJobBase::SNAP_MODE_FULL && mode != YJobBase::SNAP_MODE_COPY)
            throw MakeJobError(kErrorNotSupported, kSourceFile, __LINE__, "YFsContainerBase",
                               "Filesystems may only be backed up in full or copy snapshot mode");
    }
}

YFsContainerBase::~YFsContainerBase() = default;

void YFsContainerBase::SetSelection(const Backup::YJobPath& path)
{
    if (path.IsEmpty())
    {
        // Selecting everything records no protected path; only a named entry becomes one.
        for (const YSelectionPathDescriptor& descriptor : GetDescriptorsForAllOfFilesystems())
            AddDescriptor(descriptor);
        return;
    }
    const Zyn::File::YPath selected = path.GetFilesystemPortion();
    // Runs before anything is recorded, so an override that raises leaves no protected path or
    // rule behind.
    CheckSelectionValidity(selected);
    // The class in the job path and the state on disk are asked separately. A path selected as a
    // directory gets its tree rule even when it is missing now, and one selected as a plain entry
    // gets it when it turns out to be a followable directory.
    const bool directorySelection = path.GetLeaf().m_classId == Backup::YJobPath::CLASS_DIRECTORY;
    const bool followable = IsFollowableDirectory(selected);
    {
        // Held for the list alone; the rules below are added after the lock is released.
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        m_protectedPaths.push_back(ProtectedPath{selected, directorySelection});
    }
    if (followable || directorySelection)
    {
        YSelectionPathDescriptor tree(selected, Zyn::Match::AnyDescriptor(),
                                      YSelectionDescriptor::RECURSION_TREE,
                                      YSelectionDescriptor::SELECTION_INCLUDE, true);
        tree.SetExplicitSelection(true);
        AddDescriptor(tree);
    }
    // The tree rule covers what lies below the path, this one the entry itself. For "/srv/data" it
    // is the exact name "data" in "/srv", without descending further. A path that is nothing but
    // its volume has no name to match in a parent, so it gets no such rule.
    if (!Zyn::File::YPath::RemoveVolumeFromPath(selected.AsUnixPath(true)).empty())
    {
        YSelectionPathDescriptor entry(
            selected.RemoveFile(),
            Zyn::Match::ExactDescriptor(
                Zyn::File::YPath::GetFileFromPath(selected.AsUnixPath(), "/"),
                UseCaseSensitiveDescriptors()),
            YSelectionDescriptor::RECURSION_DIRECTORY, YSelectionDescriptor::SELECTION_INCLUDE,
            true);
        entry.SetExplicitSelection(true);
        AddDescriptor(entry);
    }
}

std::vector<Backup::YJobPath::Component> YFsContainerBase::Enumerate(const Backup::YJobPath& path,
                                                                     unsigned long skip,
                                                                     unsigned long limit) const
{
    // The null test comes first, so an object without a job is refused in the same way as one in a
    // backup or restore.
    if (m_job == nullptr || !m_job->IsListing())
        throw MakeJobError(kErrorNotSupported, kSourceFile, __LINE__, "Enumerate",
                           "YFsContainer::Enumerate called in non-Listing job");
    std::vector<Backup::YJobPath::Component> result;
    const Zyn::File::YPath directory = path.GetFilesystemPortion();
    // The directory is reached one name at a time from "/", following only
    // links that nobody but root could have placed (a link at its own name
    // is never listed through), and listed through that one descriptor: a
    // directory on the way swapped for a user's link is not listed through.
    // What cannot be reached lists nothing.
    std::shared_ptr<Backup::File::YWalkDirectory> walk;
    try
    {
        const Zyn::YString shown = directory.AsUnixPath();
        std::vector<Zyn::YString> names = Backup::File::SplitRestoreNames(shown);
        Zyn::Util::YUnxHandle handle;
        // The root has no last name to split off, so it is opened as it is. For "/srv/data" the
        // parent is opened from the names before the last, here "srv", and "data" is then opened
        // relative to that descriptor.
        if (names.empty())
            handle = Backup::File::OpenRestoreDirectoryFromRoot(names, shown, false);
        else
        {
            const Zyn::YString leaf = names.back();
            names.pop_back();
            const Zyn::Util::YUnxHandle parent =
                Backup::File::OpenRestoreDirectoryFromRoot(names, shown, false);
            // O_NOFOLLOW makes the open fail when the last name is a link, and O_DIRECTORY when it
            // is anything but a directory. Both cases end as an empty page, not as an error.
            handle =
                Zyn::Util::YUnxHandle(::openat(parent.GetDescriptor(), leaf.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                                      true);
            if (!handle.IsValid())
                return result;
        }
        walk = Backup::File::YWalkDirectory::FromDescriptor(std::move(handle), directory);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Covers only reaching and opening the directory. An error raised later, while entries are
        // read, goes to the caller.
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "Not listing " << directory.AsUnixPath() << ": " << error);
        return result;
    }
    // The walk's own answers: the directory's kind taken when it was opened,
    // and for each entry its directory's, asked of the mount table again only
    // for a mount point (the table is read again after any change).
    if (walk->GetStatus().kind != Backup::File::FILE_KIND_DIRECTORY || walk->IsOnKernelFileSystem())
        return result;
    unsigned long skipped = 0;
    unsigned long returned = 0;
    Backup::File::YWalkEntry entry;
    while (walk->Next(entry))
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "Enumerating " << entry.path.AsUnixPath());
        // Unselected entries are dropped before counting, so skip can be the number of entries the
        // caller already has. With a to e selected, skip 2 and limit 2 give c and d. Pages fit
        // together only while the directory keeps its order between calls.
        if (!m_selectionManager.IsPathSelected(entry.path))
            continue;
        if (skipped < skip)
        {
            ++skipped;
            continue;
        }
        // The class set here returns in the job path when the entry is selected, where
        // SetSelection uses it to decide on a tree rule.
        const bool isDirectory = entry.IsFollowableDirectory();
        result.emplace_back(
            Zyn::File::YPath::GetFileFromPath(entry.path.AsUnixPath(), "/"), Zyn::YString(),
            isDirectory ? Backup::YJobPath::CLASS_DIRECTORY : Backup::YJobPath::CLASS_ENTRY, 0);
        if (++returned >= limit)
            break;
    }
    return result;
}

bool YFsContainerBase::IsVisibleToUser() const
{
    return true;
}

void YFsContainerBase::SetOptions(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                  boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    YObject::SetOptions(request, reply);
    const Zyn::JSON::YObject params = request->Get<Zyn::JSON::YObject>("params", kLogZynExc);

    if (params.FindOpt("exclusions"))
    {
        for (const boost::shared_ptr<Zyn::JSON::YValue>& element :
             params.Get<Zyn::JSON::YArray>("exclusions", kLogZynExc))
        {
            YSelectionPathDescriptor descriptor(element->AsObject());
            if (!descriptor.IsExclude())
                throw OptionError(__LINE__,
                                  "exclusions option may only contain exclude descriptors");
            // Changed before the rule is added, since AddDescriptor hands it on to both selection
            // sets.
            descriptor.SetCaseSensitive(false);
            AddDescriptor(descriptor);
        }
    }

    // These rules bypass AddDescriptor on purpose of scope: they go into the all-schedules set
    // alone, so this job does not select the entries, yet they count as selected when unselected
    // files are looked for.
    if (params.FindOpt("all_schedules_includes"))
    {
        for (const boost::shared_ptr<Zyn::JSON::YValue>& element :
             params.Get<Zyn::JSON::YArray>("all_schedules_includes", kLogZynExc))
        {
            YSelectionPathDescriptor descriptor(element->AsObject());
            if (!descriptor.IsInclude())
                throw OptionError(__LINE__,
                                  "all_schedules_includes option may only contain include "
                                  "descriptors.  Got non-include descriptor: " +
                                      descriptor.ToString());
            // A rule with a path is stored with the platform's case rule and a normalized path. An
            // empty path falls through and stands for all file systems.
            if (!descriptor.GetPath().IsEmpty())
            {
                descriptor.SetCaseSensitive(UseCaseSensitiveDescriptors());
                descriptor.SetPath(Zyn::File::NormalizePathCase(descriptor.GetPath()));
                m_allSchedulesSelections.Add(descriptor);
                continue;
            }
            // The match would be lost in the expansion below, which adds the platform's own
            // descriptors, so anything narrower than the any rule is refused.
            if (!descriptor.GetMatch().IsAny())
                throw OptionError(__LINE__,
                                  "Empty path may only be specified in all_schedules_includes "
                                  "with an AnyDescriptor.  Got descriptor: " +
                                      descriptor.ToString());
            for (const YSelectionPathDescriptor& all : GetDescriptorsForAllOfFilesystems())
                m_allSchedulesSelections.Add(all);
        }
    }

    // Comes from the system profile, not from the request, so it applies even when params has
    // neither key. Unlike the includes above, these rules go through AddDescriptor and are
    // selected by this job too.
    const Zyn::YString testIncludes =
        Zyn::Profile::OpenSystem()->GetKeyValue("debug", "test_includes", Zyn::YString());
    if (!testIncludes.empty())
    {
        const boost::shared_ptr<Zyn::JSON::YValue> value = Zyn::JSON::Parse(testIncludes.c_str());
        for (const boost::shared_ptr<Zyn::JSON::YValue>& element : value->AsArray())
        {
            YSelectionPathDescriptor descriptor(element->AsObject());
            if (!descriptor.IsInclude())
                throw OptionError(__LINE__,
                                  "inclusions option may only contain include descriptors");
            descriptor.SetCaseSensitive(UseCaseSensitiveDescriptors());
            AddDescriptor(descriptor);
        }
    }
}

void YFsContainerBase::Deinitialize()
{
    YObject::Deinitialize();
}

void YFsContainerBase::ListingBegin()
{
    // The filters must be in place before the base begins, or entries handled by other objects
    // would be listed. No script runs for a listing.
    BuildFilters(false);
    YObject::ListingBegin();
}

void YFsContainerBase::BackupBegin()
{
    // Runs before anything else, so a script refused by RunScript ends the begin with no filters
    // built. A script that merely returns a non-zero code does not stop the backup.
    RunScript("preExecuteScript", "pre-execute");
    BuildFilters(true);
    ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this),
            "Dumping selection manager (all schedules selections) at BackupBegin: "
                << Zyn::EndLine << m_allSchedulesSelections.ToString());
    // Follows BuildFilters so that the platform adjusts a selection that already holds the
    // exclusions.
    UpdateSelectionsForMountPoints();
    YObject::BackupBegin();
}

void YFsContainerBase::BackupClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                   boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    // Keeps the script's error until the base has closed. If the base's close raises too, its
    // error is the one the caller gets.
    Zyn::Exception::YError scriptError;
    try
    {
        RunPostExecuteScript();
    }
    catch (const Zyn::Exception::YError& error)
    {
        scriptError = error;
    }
    YObject::BackupClose(request, reply);
    if (scriptError.IsErrorSet())
        throw scriptError;
}

boost::shared_ptr<Corvane::File::IFileManager> YFsContainerBase::GetNextFileManager()
{
    // The lock is taken again in GetProtectedPaths on the way through MakeProtectedPathPass, so
    // this depends on the mutex being recursive. It also makes the step from state 0 to 1 happen
    // once when several threads ask for a pass.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_fileState != 0)
        return YObject::GetNextFileManager();
    m_currentFileManager = MakeProtectedPathPass();
    m_fileState = 1;
    return m_currentFileManager;
}

Backup::File::YSelectionManager YFsContainerBase::GetSelectionsForRemoveUnselectedManager()
{
    return m_allSchedulesSelections;
}

void YFsContainerBase::RunPostExecuteScript()
{
    RunScript("postExecuteScript", "post-execute");
}

void YFsContainerBase::AddDescriptor(const YSelectionPathDescriptor& descriptor)
{
    YObject::AddDescriptor(descriptor);
    // Without this second add, the removed-files pass would see the entries this job selects as no
    // longer selected.
    m_allSchedulesSelections.Add(descriptor);
}

boost::shared_ptr<Corvane::File::IFileManager> YFsContainerBase::MakeProtectedPathPass() const
{
    // The transform returns each path unchanged, so paths are checked under their own names. The
    // cancel test holds the plain job pointer, not this object, so the job has to outlive the
    // pass.
    return boost::shared_ptr<Corvane::File::IFileManager>(new Corvane::File::YProtectedPathManager(
        GetProtectedPaths(), [](Zyn::File::YPath path) { return path; }, GetLogPrefix(),
        [job = m_job]() { return job != nullptr && job->IsCancelled(); }));
}

std::list<YFsContainerBase::ProtectedPath> YFsContainerBase::GetProtectedPaths() const
{
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_protectedPaths;
}

void YFsContainerBase::RunScript(const char* key, const char* word)
{
    const Zyn::YString commandLine =
        Zyn::Profile::OpenSystem()->GetKeyValue("configuration", key, Zyn::YString());
    // An unset key means no script, which is not an error.
    if (commandLine.empty())
        return;
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "About to run " << word << " script: " << commandLine);
    std::pair<Zyn::YString, std::vector<Zyn::YString>> parsed =
        Zyn::Environment::ParseCommandLine(commandLine);
    Zyn::YString program = std::move(parsed.first);
    // Trailing NUL characters would otherwise stay part of the program's name. A name made of
    // nothing else becomes empty and is refused below.
    while (!program.empty() && program.back() == '\0')
        program.pop_back();
    // The agent runs as root: a program found through a search path or the
    // working directory could be someone else's.
    if (program.empty() || program[0] != '/')
    {
        Zyn::YStream text;
        text << "The " << word << " script must be named by an absolute path: " << program;
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "RunScript",
                           Zyn::YString(text));
    }
    Corvane::Object::ScriptRequest script;
    script.word = word;
    script.program = Zyn::File::YPath(program);
    script.arguments = parsed.second;
    script.timeout = ScriptTimeout();
    script.outputCap = kScriptOutputCap;
    YJobBase* const job = m_job;
    script.isCancelled = [job] { return job != nullptr && job->IsCancelled(); };
    // Without a mapped database path the record directory keeps its default value and the script
    // is still run.
    if (Zyn::File::IsPathMapSet(kPathIdDatabase))
        script.recordDirectory =
            Zyn::File::GetPathMap(kPathIdDatabase) + Corvane::Object::kScriptRecordDirectory;
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
    // The prefix is captured by value, so the logger does not refer back to this object.
    script.log = [prefix](const Zyn::YString& line) { ZYN_LOG(kLogCritical, prefix, line); };
    const Corvane::Object::ScriptResult ran = Corvane::Object::RunScript(script);
    const std::pair<unsigned int, std::vector<Zyn::YString>> result(ran.exitCode, ran.output);
    // The exit code is only logged; callers notice a failure only through a raised error.
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            word << " script completed with return code " << result.first);
    if (!Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(kLogObjectDetail))
        return;
    // Anything but "pre-execute" is labelled as the post-execute script, so a third kind of script
    // would need its own case here.
    const Zyn::YString name =
        Zyn::YString(word) == "pre-execute" ? "preExecuteScript" : "postExecuteScript";
    ZYN_LOG(kLogObjectDetail, Zyn::Log::GetLogPrefix(*this), "begin " << name << " output");
    for (const Zyn::YString& line : result.second)
        ZYN_LOG(kLogObjectDetail, Zyn::Log::GetLogPrefix(*this), line);
    ZYN_LOG(kLogObjectDetail, Zyn::Log::GetLogPrefix(*this), "end " << name << " output");
}
