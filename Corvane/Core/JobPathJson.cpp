/*
 * Converts job paths to and from the JSON of the command protocol and refuses components that
 * could not name a real entry. Writing nests the calls: the path form creates one object per
 * component. Reading mirrors it: the path conversion reads each element through the component
 * conversion, which ends in the component check, so a path is returned only after its components
 * passed. Both directions must agree on the member names.
 */
#include "Corvane/Core/JobPathJson.h"

#include <climits>
#include <cstddef>
#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/String/Printable.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Numbers.h"

namespace Corvane
{
namespace Jobs
{
void CheckJobPathComponent(const Backup::YJobPath::Component& component)
{
    const Zyn::YString& name = component.m_name;
    // No name the file system could take is longer; a component that is no
    // entry (a volume's mount point) is a path at most.
    const std::size_t longest = component.IsFileSystemEntry() ? NAME_MAX : PATH_MAX;
    // An entry name may have 255 bytes on Linux and a mount point 4096; the display name may have
    // 4096 for both kinds.
    if (name.size() > longest || component.m_displayName.size() > PATH_MAX)
    {
        Zyn::YStream text;
        text << "Job path component of class " << component.m_classId << " has a name of "
             << name.size() << " bytes, longer than " << longest;
        throw MakeJobError(kErrorInvalidParam, "Corvane/Core/JobPathJson", __LINE__,
                           "CheckJobPathComponent", Zyn::YString(text));
    }
    // The name rules below are for entries only: a mount point is itself a path and holds "/".
    if (!component.IsFileSystemEntry())
        return;
    if (Backup::YJobPath::IsSafeFilesystemName(name))
        return;
    Zyn::YStream text;
    text << "Invalid file-system entry name in job path component: class " << component.m_classId
         << ", name \"" << Zyn::String::Printable(name) << "\"";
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
    // An absent member reads back as the empty display name a new component starts with, so
    // leaving it out loses nothing.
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
    // The entries' names joined with their separators: a path the system
    // could open.
    std::size_t length = 0;
    for (const boost::shared_ptr<YValue>& element : components)
    {
        Backup::YJobPath::Component component = element->Get<Backup::YJobPath::Component>();
        if (component.IsFileSystemEntry())
            length += component.m_name.size() + 1;
        // Each entry counts its name and one separator: sixteen names of 255 bytes make 16 * 256 =
        // 4096, which passes, and one more entry raises 58. Testing inside the loop stops a long
        // array early.
        if (length > PATH_MAX)
            throw Corvane::Jobs::MakeJobError(
                Corvane::Jobs::kErrorInvalidParam, "Corvane/Core/JobPathJson", __LINE__, "Convert",
                "Job path longer than " + Zyn::Util::NumberToString<unsigned int>(PATH_MAX) +
                    " bytes");
        path.AppendComponent(std::move(component));
    }
    return path;
}

template <>
Backup::YJobPath::Component YValue::Convert<Backup::YJobPath::Component>() const
{
    const YObject& object = AsObject();
    Backup::YJobPath::Component component;
    component.m_classId = object.Get<unsigned int>("class_id", Corvane::Jobs::kLogZynExc);
    // Only the low 16 bits are kept: 65537 is read as 1.
    component.m_subclassId = static_cast<unsigned short>(
        object.Get<unsigned int>("subclass_id", Corvane::Jobs::kLogZynExc) & 0xFFFFu);
    component.m_name = object.Get<YString>("name", Corvane::Jobs::kLogZynExc);
    if (object.FindOpt("display_name"))
        component.m_displayName = object.Get<YString>("display_name", Corvane::Jobs::kLogZynExc);
    // Checked last, because the check reads the class and both names filled in above.
    Corvane::Jobs::CheckJobPathComponent(component);
    return component;
}
} // namespace JSON
} // namespace Zyn
