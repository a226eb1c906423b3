/*
 * Holds the behaviour shared by the nodes of a job's object tree: building from a YObjectInfo,
 * selecting, naming for logs, keeping errors and warnings, and shutting down. A selection enters
 * at the top and loses one path component per level, making children on the way, while GetPath
 * climbs the parent pointers to rebuild such a path. Commands and streams meet in state guarded by
 * m_mutex, with atomic copies for frequent checks. Shutdown stops the timer first, then takes the
 * running pass out under the lock and cancels it after releasing that lock.
 */
#include "Corvane/Object/YObjectBase.h"

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YJobRestoreBase.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/Uuid.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/YFileDescriptor.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;

template <>
Zyn::YString Zyn::Log::GetLogPostfix<YObjectBase>(const YObjectBase& object)
{
    return " " + object.GetLogPrefix();
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YObjectBase* object)
{
    // A root is known by its missing parent, not by its class id. The object is dereferenced at
    // once, so the pointer must not be null.
    if (object->GetParentObject() != nullptr)
        stream << object->GetDisplayName() << ":" << object->GetObjectId();
    else
        stream << "ROOT:" << object->GetObjectId();
    return stream;
}

namespace
{
std::unique_ptr<Backup::File::YFile> OpenFile(Backup::File::YFile::OPEN_MODE mode,
                                              const Zyn::File::YPath& path,
                                              const Backup::File::YWalkEntry* entry)
{
    std::unique_ptr<Backup::File::YFile> file(new Backup::File::YFile());
    // The walk's entry counts in backup mode alone; in another mode the path decides even when an
    // entry is given.
    if (entry != nullptr && mode == Backup::File::YFile::OPEN_MODE_BACKUP)
        file->OpenAt(*entry);
    else
        file->Open(mode, path, 16);
    return file;
}
} // namespace

// The job comes from the parent, so a root starts without one. The info must not be null: m_name
// reads it through m_objectInfo, which the header declares earlier and which is therefore set by
// then, while the parameter has already been moved from. The default sizes are 1 GiB for the
// threshold, 1 MiB for small-file parts and 25 MiB for large-file parts.
YObjectBase::YObjectBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : IContainer(parent != nullptr ? parent->GetJob() : nullptr)
    , Corvane::File::YFileRestoreMixin(
          [this](YWarning::Code code, std::vector<Zyn::YString> params) {
              // The mixin is a base and is built before the members, so during construction it may
              // store this callback but not call it: the warning list and its mutex do not exist
              // yet.
              AddWarning(code, std::move(params));
          })
    , m_fileState(0)
    , m_verifyThirdPass(false)
    , m_fileFactory(&OpenFile)
    , m_parentObject(parent)
    , m_objectInfo(std::move(objectInfo))
    , m_name(m_objectInfo->m_name)
    , m_isOpen(false)
    , m_passesStarted(false)
    , m_rebuildState(0)
    , m_groupCount(0)
    , m_largeFileSizeThreshold(1073741824ull)
    , m_smallFilePartSize(1048576u)
    , m_largeFilePartSize(26214400u)
    , m_databaseIdCache(32)
    , m_descriptorsFinal(false)
    , m_forcedMoveDone(false)
    , m_statsIntervalStart(Zyn::Time::YPrecise::Now().GetTicks())
{
    // The array has no initialiser, and before C++20 a default-constructed std::atomic holds no
    // defined value, so the counters need these stores before their first use.
    for (std::atomic<unsigned long long>& counter : m_counters)
        counter.store(0);
    // Starting is left to StartPeriodicTask, because the callback makes a virtual call that would
    // miss a derived override while the object is still being built.
    m_every30SecondsTimer.reset(new Zyn::Thread::YTimer(
        m_objectInfo->m_name + ": every 30 seconds task", [this] { Every30SecondsTasks(); },
        Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 30), false, nullptr));
}

YObjectBase::~YObjectBase()
{
    StopPeriodicTask();
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
            "Deconstructing object '" << GetLogDisplayName() << "'");
    try
    {
        // Derived parts are gone by now, so the base version is named outright. It has its own try
        // block so that a failure here is logged and the restore is still finished below; an
        // exception must not leave a destructor.
        YObjectBase::Deinitialize();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Deinitializing the object failed: " << error);
    }
    try
    {
        // Restored directories get their times once nothing writes into
        // them any more.
        FinishRestore();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Finishing the restore failed: " << error);
    }
}

void YObjectBase::StopPeriodicTask()
{
    // Stop waits for a running tick, so the caller must not hold a lock that the tick may want.
    if (m_every30SecondsTimer)
        m_every30SecondsTimer->Stop(true);
}

void YObjectBase::StartPeriodicTask()
{
    if (!m_every30SecondsTimer)
        return;
    try
    {
        m_every30SecondsTimer->Start();
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The open stands; only the periodic work is missing.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Cannot start the periodic task: " << error);
    }
}

// Tree and identity.

void YObjectBase::SetSelection(const Backup::YJobPath& path)
{
    // The mutexes are taken from parent to child and held all the way down. With the path A/B this
    // object passes B to its child A, A passes the empty path to its child B, and B then selects
    // its own children with the empty path, and so on down to objects without children.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!path.IsEmpty())
    {
        boost::shared_ptr<YObject> child = FindOrInstantiateChildObject(path.GetRoot());
        // A component that fits no info already throws inside the call; this test covers an empty
        // pointer coming back from the instantiation or from an override.
        if (!child)
        {
            Zyn::YStream text;
            text << "Invalid selection of " << path.AsString() << " within object "
                 << GetPath().AsString();
            throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "SetSelection",
                               Zyn::YString(text));
        }
        child->SetSelection(Backup::YJobPath(path, 1, Backup::YJobPath::TO_END));
        return;
    }
    // The loop visits children that exist, so they have to be made first or a whole-object
    // selection would miss some.
    EnsureAllChildrenAreInstantiated();
    for (const boost::shared_ptr<YObject>& child : Iterate(false))
        child->SetSelection(Backup::YJobPath());
}

Backup::YJobPath YObjectBase::GetPath() const
{
    std::vector<Backup::YJobPath::Component> components;
    // Components are gathered from this object upwards and appended in reverse. For G below F
    // below the root the list is G, F, root; the root is dropped and the path becomes F/G. The
    // root is told by its class id here, so a parentless object of another class keeps its
    // component, and the root's own path is empty.
    for (const YObjectBase* object = this; object != nullptr; object = object->GetParentObject())
        components.push_back(object->GetJobPathComponent());
    if (!components.empty() && components.back().m_classId == kRootClassId)
        components.pop_back();
    Backup::YJobPath path;
    for (auto it = components.rbegin(); it != components.rend(); ++it)
        path.AppendComponent(*it);
    return path;
}

void YObjectBase::SetObjectId(const Zyn::YString& objectId)
{
    m_objectId = objectId;
}

unsigned int YObjectBase::GetRestoreOrder() const
{
    return m_objectInfo->m_restoreOrder;
}

unsigned int YObjectBase::GetClassId() const
{
    return m_objectInfo->m_classId;
}

unsigned char YObjectBase::GetSubClassId() const
{
    return m_objectInfo->m_subClassId;
}

unsigned long long YObjectBase::GetDefaultSize() const
{
    return m_objectInfo->m_defaultSize;
}

unsigned int YObjectBase::GetObjectInfoFlags() const
{
    return m_objectInfo->m_flags;
}

void YObjectBase::SetName(const Zyn::YString& name)
{
    m_name = name;
}

Zyn::YString YObjectBase::GetDisplayName() const
{
    return m_displayName.empty() ? m_name : m_displayName;
}

std::vector<Backup::File::YSelectionPathDescriptor> YObjectBase::GetHandledDescriptors() const
{
    return m_selectionManager.GetSelections(Zyn::File::YPath(Zyn::YString()));
}

void YObjectBase::SetDisplayName(const Zyn::YString& displayName)
{
    m_displayName = displayName;
}

Zyn::YString YObjectBase::GetProfileSectionName() const
{
    return "Mac Corvane." + GetDisplayName();
}

Zyn::YString YObjectBase::GetLogPrefix() const
{
    Zyn::YString prefix = m_job != nullptr ? m_job->GetJobId() : Zyn::YString("<NoOwningJob>");
    prefix += ": ";
    prefix += m_objectId;
    return prefix;
}

Zyn::YString YObjectBase::GetLogDisplayName() const
{
    Zyn::YString label = m_parentObject == nullptr ? Zyn::YString("ROOT") : GetDisplayName();
    if (label.empty())
        label = "ObjectNameUnset";
    Zyn::YString text = m_job != nullptr ? m_job->GetJobId() : Zyn::YString("<NULL>");
    text += ": ";
    text += m_objectId;
    text += ": ";
    text += label;
    // For job J, id 7, name "/" and display name "Disk" the text is "J: 7: Disk (/)". Without a
    // separate display name the label equals the name and the brackets are left out.
    if (GetName() != label)
    {
        text += " (";
        text += GetName();
        text += ")";
    }
    return text;
}

bool YObjectBase::IsVisibleToUser() const
{
    if (GetClassId() == kFileSystemsClassId)
        return GetChildrenCount() > 0;
    return true;
}

Zyn::YString YObjectBase::GenerateObjectId() const
{
    return Zyn::Util::GenerateUuid().GetString();
}

// Errors.

void YObjectBase::ThrowIfObjectErrorIsSet()
{
    // An error set the moment after this look is seen by the next command,
    // as it would be after a look under the lock.
    if (!m_errorSet.load())
        return;
    // The flag may be out of date by now, since SetError can clear the error as well as set it.
    // The second look under the lock decides, and the lock also keeps m_error from changing while
    // it is copied into the exception.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_error.IsErrorSet())
        return;
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Throwing error previously set on object " << GetLogDisplayName()
                                                       << ".  Error is: " << m_error);
    throw Zyn::Exception::YError(m_error);
}

void YObjectBase::ThrowIfStreamErrorIsSet()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Throwing a copy leaves the error in place, so later calls fail with it too.
    if (m_streamError.IsErrorSet())
        throw Zyn::Exception::YError(m_streamError);
}

void YObjectBase::SetStreamError(const Zyn::Exception::YError& error)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The first error is kept because later ones are often its consequences. An error object that
    // is not set does not fill the slot, so the next one is still stored.
    if (!m_streamError.IsErrorSet())
    {
        m_streamError = error;
        return;
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Stream error already set.  Not overwriting with: " << error);
    throw Zyn::Exception::YError(m_streamError);
}

void YObjectBase::SetError(const Zyn::Exception::YError& error)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Unlike a stream error, the latest value wins, and passing an unset error clears the old one.
    // The flag is derived from the stored value under the same lock so that the two agree.
    m_error = error;
    m_errorSet = m_error.IsErrorSet();
}

Zyn::Exception::YError YObjectBase::GetError() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_error;
}

// Lifecycle.

void YObjectBase::Deinitialize()
{
    // May run twice, as the destructor repeats it after an explicit call; the second run then
    // finds neither a pass nor children and does nothing. Taking the pointer out under the lock
    // leaves one caller to cancel the pass, and this function's lock is released before that, so
    // that a thread needing m_mutex can go on.
    boost::shared_ptr<Corvane::File::IFileManager> manager;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        manager.swap(m_currentFileManager);
    }
    if (manager)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YObjectBase::Deinitialize() m_currentFileManager is active SHOULD NOT HAPPEN");
        manager->Cancel(true);
    }
    for (const boost::shared_ptr<YObject>& child : Iterate(false))
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "Deinitializing child object: " << child->GetLogDisplayName());
        child->Deinitialize();
    }
    std::vector<boost::shared_ptr<YObject>> children;
    {
        // The swap empties the list in one step, so others see the whole list or none of it.
        // Destroying a child waits for its timer, which must not happen under this lock.
        Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
        children.swap(m_children);
    }
    // The children go here, outside the child-list lock.
    children.clear();
}

void YObjectBase::Cancel()
{
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "YObjectBase::Cancel() invoked");
    boost::shared_ptr<Corvane::File::IFileManager> manager;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        manager.swap(m_currentFileManager);
    }
    if (manager)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YObjectBase::Cancel() m_currentFileManager is active stopping it");
        manager->Cancel(true);
    }
    // Runs whether or not a pass was active, since a stream may be waiting for progress either
    // way. Children are not visited here.
    m_progress.Cancel();
}

void YObjectBase::StopForJobEnd()
{
    // The order matters. With the timer stopped, no tick works on the object any more; Cancel then
    // wakes streams that wait for progress, and CloseAll can wait for their holders to let go.
    // Closing first could wait on a stream that is still asleep. The base Cancel is named
    // outright, so a derived override does not run here.
    StopPeriodicTask();
    YObjectBase::Cancel();
    m_backupStreams.CloseAll();
    m_restoreStreams.CloseAll();
}

void YObjectBase::EnsureAllChildrenAreInstantiated()
{
    // An info without a class name names nothing to instantiate and is passed over, as it is in
    // the look-up by component.
    for (const boost::shared_ptr<YObjectInfo>& info : m_objectInfo->m_childInfos)
        if (!info->m_className.empty())
            FindOrInstantiateChildObjectFromInfo(info, info->m_name, Zyn::YString());
}

boost::shared_ptr<YObject>
YObjectBase::FindOrInstantiateChildObject(const Backup::YJobPath::Component& component)
{
    // The first info that fits wins, so the order of the list matters. Class id and subclass id
    // must match exactly, whereas an empty info name accepts any component name: an unnamed info
    // with ids 7 and 0 takes the component "data" with those ids and makes a child called "data",
    // while one named "etc" lets it pass. A named info therefore has to stand before an unnamed
    // one with the same ids.
    for (const boost::shared_ptr<YObjectInfo>& info : m_objectInfo->m_childInfos)
    {
        if (info->m_className.empty() || info->m_classId != component.m_classId ||
            info->m_subClassId != component.m_subclassId)
            continue;
        if (!info->m_name.empty() && info->m_name != component.m_name)
            continue;
        return FindOrInstantiateChildObjectFromInfo(info, component.m_name,
                                                    component.m_displayName);
    }
    Zyn::YString text = "Could not find suitable object info to instantiate: ";
    text += Zyn::JSON::YValue::Create<Backup::YJobPath::Component>(component)->Stringify(true);
    throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "FindOrInstantiateChildObject",
                       text);
}

Backup::YJobPath::Component YObjectBase::GetJobPathComponent() const
{
    return Backup::YJobPath::Component(GetName(), GetDisplayName(), GetClassId(), GetSubClassId());
}

void YObjectBase::ListingBegin()
{
    ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this),
            "Dumping selection manager at ListingBegin: "
                << Zyn::EndLine << m_selectionManager.ToString() << Zyn::EndLine);
}

void YObjectBase::BackupBegin() {}

void YObjectBase::RestoreBegin() {}

bool YObjectBase::IsOpen() const
{
    // The flag is atomic, but taking the lock makes the answer wait for a command that holds
    // m_mutex while changing it. ThrowIfClosed does without that wait.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_isOpen;
}

void YObjectBase::ThrowIfClosed(const char* operation) const
{
    // A close may come the moment after this look as after the lock's.
    if (!m_isOpen.load())
        throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, operation,
                           Zyn::YString("Cannot call ") + operation + " on a closed object");
}

YJobBackup* YObjectBase::GetJobBackup() const
{
    // A dynamic_cast of a null pointer gives null, so a missing job ends in the same error as a
    // job of the wrong kind. The next two getters work alike.
    YJobBackup* job = dynamic_cast<YJobBackup*>(m_job);
    if (job == nullptr)
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "GetJobBackup",
                           "Expected, but didn't find backup job");
    return job;
}

YJobListing* YObjectBase::GetJobListing() const
{
    YJobListing* job = dynamic_cast<YJobListing*>(m_job);
    if (job == nullptr)
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "GetJobListing",
                           "Expected, but didn't find listing job");
    return job;
}

YJobRestore* YObjectBase::GetJobRestore() const
{
    YJobRestore* job = dynamic_cast<YJobRestore*>(m_job);
    if (job == nullptr)
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "GetJobRestore",
                           "Expected, but didn't find restore job");
    return job;
}

boost::function<bool()> YObjectBase::MakeCancellationTest() const
{
    // The local copy makes the lambda capture the job and not this object, so the test may outlive
    // the object but not the job. Without a job it answers false.
    YJobBase* job = m_job;
    return [job] { return job != nullptr && job->IsCancelled(); };
}

unsigned int YObjectBase::GetRestoreStopCode() const
{
    // A cancelled job takes precedence when the thread has been told to stop as well; 0 means
    // carry on.
    if (m_job != nullptr && m_job->IsCancelled())
        return kErrorJobCancelled;
    if (Zyn::Thread::IsTerminated())
        return kErrorOperatorCancel;
    return 0;
}

void YObjectBase::SignalProgress()
{
    m_progress.Notify();
}

bool YObjectBase::WaitForProgress(const Zyn::Time::YDuration& limit)
{
    // A cancelled job returns at once instead of sitting out the limit, so true does not prove
    // that progress was made.
    if (m_job != nullptr && m_job->IsCancelled())
        return true;
    return m_progress.Wait(limit);
}

void YObjectBase::SetPartSizes(unsigned long long largeFileSizeThreshold,
                               unsigned int smallFilePartSize, unsigned int largeFilePartSize)
{
    // No lock is taken here, while GetPartSizes reads the three values together under m_mutex; a
    // caller changing them while others may read has to hold it.
    m_largeFileSizeThreshold = largeFileSizeThreshold;
    m_smallFilePartSize = smallFilePartSize;
    m_largeFilePartSize = largeFilePartSize;
}

// Warnings.

void YObjectBase::AddWarning(YWarning::Code code, std::vector<Zyn::YString> params)
{
    // The warning is built and logged before the lock is taken, because GetPath makes virtual
    // calls up the tree and the warning lock must stay a leaf.
    YWarning warning(GetPath(), code, std::move(params));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Adding warning to object: " << warning);
    Zyn::Thread::YMutex::YLock lock = m_warningsMutex.Lock();
    m_warnings.push_back(std::move(warning));
}

std::vector<YWarning> YObjectBase::GetAndClearWarningsInternal()
{
    Zyn::Thread::YMutex::YLock lock = m_warningsMutex.Lock();
    std::vector<YWarning> warnings;
    // Swapping under the lock hands a warning out once: one added at the same time lands in this
    // result or in the next.
    warnings.swap(m_warnings);
    return warnings;
}

std::vector<YWarning> YObjectBase::GetAndClearBackupWarnings()
{
    return GetAndClearWarningsInternal();
}

std::vector<YWarning> YObjectBase::GetAndClearRestoreWarnings()
{
    return GetAndClearWarningsInternal();
}
