/*
 * Keeps an object's children sorted by restore order and finds, creates and lists them. Methods
 * given a job path settle its first component here and pass the rest to the matching child, so a
 * call goes down one container per component. FindOrInstantiateChildObjectFromInfo looks for a
 * child first and otherwise has the job's class factory make one, which StoreObject then sorts in.
 * Apart from the destructor, whatever touches m_children holds m_childrenMutex, and some methods
 * lock it again through FindObject or StoreObject, so the mutex must allow relocking by its owner.
 */
#include "Corvane/Object/IContainer.h"

#include <algorithm>
#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Zyn/String/YStream.h"

namespace
{
// Display names play no part in identity. The child's subclass id is narrowed to unsigned short
// first, so with 16 bits 0x10002 compares as 2.
bool Matches(const YObject& child, const Backup::YJobPath::Component& component)
{
    return child.GetClassId() == component.m_classId &&
           static_cast<unsigned short>(child.GetSubClassId()) == component.m_subclassId &&
           child.GetName() == component.m_name;
}
} // namespace

IContainer::IContainer(YJobBase* job)
    : m_job(job)
{
}

IContainer::~IContainer()
{
    // Releases the children one by one from the back, the reverse of restore order. A child that
    // someone else still holds outlives the container.
    while (!m_children.empty())
        m_children.pop_back();
}

void IContainer::SetJob(YJobBase* job)
{
    // The job is a plain pointer that is not deleted here. Children already stored are not told of
    // the change.
    m_job = job;
}

boost::shared_ptr<YObject> IContainer::FindOrInstantiateChildObjectFromInfo(
    boost::shared_ptr<YObjectInfo> info, const Zyn::YString& name, const Zyn::YString& displayName)
{
    // Held over lookup, creation and storing, so two threads asking for the same child cannot both
    // create it.
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    const Backup::YJobPath::Component component(name, Zyn::YString(), info->m_classId,
                                                info->m_subClassId);
    boost::shared_ptr<YObject> child = FindObject(component);
    // An existing child is returned as it is; the info and display name passed in do not update
    // it.
    if (child)
        return child;
    // Only creation needs a job, so finding an existing child works without one.
    if (m_job == nullptr)
        throw Corvane::Jobs::MakeJobError(Corvane::Jobs::kErrorInvalidParam,
                                          "Corvane/Object/IContainer", __LINE__,
                                          "FindOrInstantiateChildObjectFromInfo",
                                          "Cannot instantiate a child of a container with no job");
    // The cast yields null when this container is not also a YObjectBase. If the factory throws,
    // nothing has been stored yet.
    child = m_job->GetClassFactory().InstantiateObject(dynamic_cast<YObjectBase*>(this), info, name,
                                                       displayName);
    StoreObject(child);
    return child;
}

void IContainer::Iterate(boost::function<void(const boost::shared_ptr<YObject>&)> callback,
                         bool recursive) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    for (const boost::shared_ptr<YObject>& child : m_children)
    {
        // Runs with the lock held, so other threads wait for it. It must not add a child to this
        // container: that would invalidate the loop's iterators.
        callback(child);
        // Each child is reported before its own descendants. Locks are taken from parent to child,
        // an order other code must keep to avoid a deadlock.
        if (recursive)
            child->Iterate(callback, true);
    }
}

std::vector<boost::shared_ptr<YObject>> IContainer::Iterate(bool recursive) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    std::vector<boost::shared_ptr<YObject>> result;
    for (const boost::shared_ptr<YObject>& child : m_children)
    {
        result.push_back(child);
        if (recursive)
        {
            std::vector<boost::shared_ptr<YObject>> below = child->Iterate(true);
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    return result;
}

void IContainer::Walk(boost::function<void(const boost::shared_ptr<YObject>&)> callback,
                      const Backup::YJobPath& path) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    // Where the path ends, the direct children are reported without going deeper.
    if (path.IsEmpty())
    {
        for (const boost::shared_ptr<YObject>& child : m_children)
            callback(child);
        return;
    }
    for (const boost::shared_ptr<YObject>& child : m_children)
    {
        if (!Matches(*child, path.GetRoot()))
            continue;
        callback(child);
        // The shortened path drops the component just matched. For a path a/b the callback gets a,
        // then b, then the direct children of b. If a component matches nothing, the walk ends
        // there without an error.
        child->Walk(callback, Backup::YJobPath(path, 1, Backup::YJobPath::TO_END));
        return;
    }
}

std::vector<boost::shared_ptr<YObject>> IContainer::Walk(const Backup::YJobPath& path) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    // Returns a copy of the list, which stays usable after the lock is released.
    if (path.IsEmpty())
        return m_children;
    std::vector<boost::shared_ptr<YObject>> result;
    for (const boost::shared_ptr<YObject>& child : m_children)
    {
        if (!Matches(*child, path.GetRoot()))
            continue;
        result.push_back(child);
        std::vector<boost::shared_ptr<YObject>> below =
            child->Walk(Backup::YJobPath(path, 1, Backup::YJobPath::TO_END));
        result.insert(result.end(), below.begin(), below.end());
        break;
    }
    return result;
}

std::vector<Backup::YJobPath::Component>
IContainer::Enumerate(const Backup::YJobPath& path, unsigned long skip, unsigned long limit) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    if (!path.IsEmpty())
    {
        const Backup::YJobPath::Component& first = path.GetRoot();
        boost::shared_ptr<YObject> child = FindObject(first);
        // A child hidden from the user gives the same error as one that does not exist, so nothing
        // below it can be listed either.
        if (!child || !child->IsVisibleToUser())
        {
            Zyn::YStream text;
            text << "While enumerating " << path.AsString() << " could not find " << first.m_name
                 << "(" << first.m_displayName << ")";
            throw Corvane::Jobs::MakeJobError(Corvane::Jobs::kErrorNotFound,
                                              "Corvane/Object/IContainer", __LINE__, "Enumerate",
                                              Zyn::YString(text));
        }
        return child->Enumerate(Backup::YJobPath(path, 1, Backup::YJobPath::TO_END), skip, limit);
    }
    std::vector<Backup::YJobPath::Component> result;
    unsigned long skipped = 0;
    unsigned long returned = 0;
    for (const boost::shared_ptr<YObject>& child : m_children)
    {
        if (skipped < skip)
        {
            ++skipped;
            continue;
        }
        if (!child->IsVisibleToUser())
            continue;
        const Zyn::YString name = child->GetName();
        const Zyn::YString displayName = child->GetDisplayName();
        Backup::YJobPath::Component component;
        component.m_classId = child->GetClassId();
        component.m_subclassId = child->GetSubClassId();
        component.m_name = name;
        // Filled in only when it differs from the name; an empty display name therefore means that
        // the name serves for both.
        if (displayName != name)
            component.m_displayName = displayName;
        result.push_back(std::move(component));
        if (++returned >= limit)
            break;
    }
    return result;
}

boost::shared_ptr<YObject>
IContainer::FindObject(const Backup::YJobPath::Component& component) const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    for (const boost::shared_ptr<YObject>& child : m_children)
        if (Matches(*child, component))
            return child;
    // No match gives a null pointer, which callers must test.
    return boost::shared_ptr<YObject>();
}

unsigned int IContainer::GetChildrenCount() const
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    return static_cast<unsigned int>(m_children.size());
}

void IContainer::StoreObject(boost::shared_ptr<YObject> object)
{
    Zyn::Thread::YMutex::YLock lock = m_childrenMutex.Lock();
    m_children.push_back(std::move(object));
    // Stable, so children of equal order stay in the order they were added: storing a new 10 into
    // 10, 20 puts it between them. Orders are compared only here, so a later change to a child's
    // order has no effect until the next store. Duplicates are not checked for.
    std::stable_sort(m_children.begin(), m_children.end(),
                     [](const boost::shared_ptr<YObject>& a, const boost::shared_ptr<YObject>& b) {
                         return a->GetRestoreOrder() < b->GetRestoreOrder();
                     });
}
