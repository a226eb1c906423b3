#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "zovIzizod/Core/YJobPath.h"

class YJobBase;
class YObject;
class YObjectInfo;

// A node of a job's object tree: the children, owned and kept sorted by
// restore order, and the job the node belongs to. Every backup object is a
// container (first base of YObjectBase). Every operation but SetJob holds
// the container's own recursive mutex for its whole run; recursion goes from
// a container into its children, so locks are taken from the top down.
class IContainer
{
public:
    explicit IContainer(YJobBase* job);
    // Releases the children from the last to the first.
    virtual ~IContainer();

    IContainer(const IContainer&) = delete;
    IContainer& operator=(const IContainer&) = delete;

    // Stores the owning job; children keep theirs. Called before the
    // container is shared.
    virtual void SetJob(YJobBase* job);
    // Selects the object that path names below this one (see YObjectBase).
    virtual void SetSelection(const Backup::YJobPath& path) = 0;
    // The child made from info with name, made through the job's class
    // factory and stored when missing. Lookup and insertion are one step.
    virtual boost::shared_ptr<YObject>
    FindOrInstantiateChildObjectFromInfo(boost::shared_ptr<YObjectInfo> info,
                                         const Zyn::YString& name, const Zyn::YString& displayName);
    // Calls callback on every child (recursive: every descendant) in
    // pre-order under the locks of the containers on the way down.
    virtual void Iterate(boost::function<void(const boost::shared_ptr<YObject>&)> callback,
                         bool recursive) const;
    // The same walk, collected.
    virtual std::vector<boost::shared_ptr<YObject>> Iterate(bool recursive) const;
    // Calls callback on every object that Walk(path) returns.
    virtual void Walk(boost::function<void(const boost::shared_ptr<YObject>&)> callback,
                      const Backup::YJobPath& path) const;
    // The chain of objects path names, as far as it matches, followed, when
    // the whole path matched, by the direct children of the last one.
    virtual std::vector<boost::shared_ptr<YObject>> Walk(const Backup::YJobPath& path) const;
    // One page of the children of the container that path names: skip
    // children (visible or not) are passed over, then each visible child
    // adds a component until limit were added (tested after each). A path
    // through a missing or invisible child raises 66.
    virtual std::vector<Backup::YJobPath::Component>
    Enumerate(const Backup::YJobPath& path, unsigned long skip, unsigned long limit) const;
    // The first child whose name, class id and subclass id equal the
    // component's; an empty pointer when none does.
    virtual boost::shared_ptr<YObject>
    FindObject(const Backup::YJobPath::Component& component) const;
    virtual unsigned int GetChildrenCount() const;
    // Adds a child, keeping the list sorted by restore order (stable).
    virtual void StoreObject(boost::shared_ptr<YObject> object);

    YJobBase* GetJob() const { return m_job; }

protected:
    Zyn::Thread::YMutex m_childrenMutex;
    std::vector<boost::shared_ptr<YObject>> m_children;
    YJobBase* m_job;
};
