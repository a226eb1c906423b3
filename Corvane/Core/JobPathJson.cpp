#include "Corvane/Core/JobPathJson.h"

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/String/YStream.h"

namespace Corvane
{
namespace Jobs
{
void CheckJobPathComponent(const Backup::YJobPath::Component& component)
{
    if (!component.IsFileSystemEntry())
        return;
    const Zyn::YString& name = component.m_name;
    if (Backup::YJobPath::IsSafeFilesystemName(name))
        return;
    Zyn::YStream text;
    text << "Invalid file-system entry name in job path component: class " << component.m_classId
         << ", name \"" << Zyn::YString(name.substr(0, name.find('\0'))) << "\"";
    throw MakeJobError(kErrorInvalidParam, "Corvane/Core/JobPathJson", __LINE__,
                       "CheckJobPathComponent", Zyn::YString(text));
}
} // namespace Jobs
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
template <>
boost::shared_ptr<YValue> YValue::Create<Backup::YJobPath>(Backup::YJobPath path)
{
    YArray components;
    components.reserve(path.GetComponentCount());
    for (unsigned long i = 0; i < path.GetComponentCount(); ++i)
        components.push_back(Create<Backup::YJobPath::Component>(path.GetComponent(i)));
    YObject object;
    object.Put("components", Create<YArray>(std::move(components)));
    return Create<YObject>(std::move(object));
}

template <>
boost::shared_ptr<YValue>
YValue::Create<Backup::YJobPath::Component>(Backup::YJobPath::Component component)
{
    YObject object;
    object.Set<unsigned int>("class_id", component.m_classId);
    object.Set<unsigned int>("subclass_id", static_cast<unsigned int>(component.m_subclassId));
    object.Set<YString>("name", std::move(component.m_name));
    if (!component.m_displayName.empty())
        object.Set<YString>("display_name", std::move(component.m_displayName));
    return Create<YObject>(std::move(object));
}

template <>
Backup::YJobPath YValue::Convert<Backup::YJobPath>() const
{
    const YObject& object = AsObject();
    const YArray& components = object.Get<YArray>("components", Corvane::Jobs::kLogZynExc);
    Backup::YJobPath path;
    for (const boost::shared_ptr<YValue>& element : components)
        path.AppendComponent(element->Get<Backup::YJobPath::Component>());
    return path;
}

template <>
Backup::YJobPath::Component YValue::Convert<Backup::YJobPath::Component>() const
{
    const YObject& object = AsObject();
    Backup::YJobPath::Component component;
    component.m_classId = object.Get<unsigned int>("class_id", Corvane::Jobs::kLogZynExc);
    component.m_subclassId = static_cast<unsigned short>(
        object.Get<unsigned int>("subclass_id", Corvane::Jobs::kLogZynExc) & 0xFFFFu);
    component.m_name = object.Get<YString>("name", Corvane::Jobs::kLogZynExc);
    if (object.FindOpt("display_name"))
        component.m_displayName = object.Get<YString>("display_name", Corvane::Jobs::kLogZynExc);
    Corvane::Jobs::CheckJobPathComponent(component);
    return component;
}
} // namespace JSON
} // namespace Zyn
