#include "Corvane/Object/YObjectBase.h"

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"

using namespace Corvane::Jobs;

namespace
{
const char kSourceFile[] = "Corvane/Object/YObjectBase";
const unsigned int kRootClassId = 384;
const unsigned int kFileSystemsClassId = 1814;
} // namespace

template <>
Zyn::YString Zyn::Log::GetLogPostfix<YObjectBase>(const YObjectBase& object)
{
    return " " + object.GetLogPrefix();
}

YObjectBase::YObjectBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : IContainer(parent != nullptr ? parent->GetJob() : nullptr)
    , m_parentObject(parent)
    , m_objectInfo(std::move(objectInfo))
    , m_name(m_objectInfo->m_name)
{
}

YObjectBase::~YObjectBase()
{
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
            "Deconstructing object '" << GetLogDisplayName() << "'");
}

void YObjectBase::SetSelection(const Backup::YJobPath& path)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!path.IsEmpty())
    {
        boost::shared_ptr<YObject> child = FindOrInstantiateChildObject(path.GetRoot());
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
    EnsureAllChildrenAreInstantiated();
    for (const boost::shared_ptr<YObject>& child : Iterate(false))
        child->SetSelection(Backup::YJobPath());
}

Backup::YJobPath YObjectBase::GetPath() const
{
    std::vector<Backup::YJobPath::Component> components;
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

void YObjectBase::SetDisplayName(const Zyn::YString& displayName)
{
    m_displayName = displayName;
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

void YObjectBase::ServiceCommand(const Zyn::YString& /*firstToken*/, Zyn::IO::YSession* /*session*/,
                                 const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                 boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                       "Invalid Command: " + request->GetMethod());
}

void YObjectBase::Cancel()
{
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "YObjectBase::Cancel() invoked");
}

void YObjectBase::EnsureAllChildrenAreInstantiated()
{
    for (const boost::shared_ptr<YObjectInfo>& info : m_objectInfo->m_childInfos)
        if (!info->m_className.empty())
            FindOrInstantiateChildObjectFromInfo(info, Zyn::YString(), Zyn::YString());
}

boost::shared_ptr<YObject>
YObjectBase::FindOrInstantiateChildObject(const Backup::YJobPath::Component& component)
{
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
    return boost::shared_ptr<YObject>();
}

Backup::YJobPath::Component YObjectBase::GetJobPathComponent() const
{
    return Backup::YJobPath::Component(GetName(), GetDisplayName(), GetClassId(), GetSubClassId());
}

void YObjectBase::ListingBegin()
{
    ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this),
            "Dumping selection manager at ListingBegin: " << Zyn::EndLine
                                                          << m_selectionManager.ToString());
}

void YObjectBase::BackupBegin() {}

void YObjectBase::RestoreBegin() {}

Zyn::YString YObjectBase::LogDumpString() const
{
    Zyn::YStream text;
    text << "Object: " << GetLogDisplayName() << "\n";
    text << "Children: " << GetChildrenCount() << "\n";
    return Zyn::YString(text);
}

void YObjectBase::AddWarning(YWarning::Code code, std::vector<Zyn::YString> params)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    YWarning warning(GetPath(), code, std::move(params));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Adding warning to object: " << warning);
    m_warnings.push_back(std::move(warning));
}

std::vector<YWarning> YObjectBase::GetAndClearWarningsInternal()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    std::vector<YWarning> warnings;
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
