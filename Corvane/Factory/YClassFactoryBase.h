#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"

class YObject;
class YObjectBase;
class YObjectInfo;
class YRootContainer;

// Turns object infos into live objects. The factory owns the tree of infos,
// rooted at the root container's info; nothing changes it after the
// constructor, so any thread may use the factory. Every object the process
// makes is numbered by one process-wide counter ("o0", "o1", ...).
class YClassFactoryBase
{
public:
    // Builds the root info: "YRootContainer", class id 384, subclass 0.
    YClassFactoryBase();
    ~YClassFactoryBase();

    YClassFactoryBase(const YClassFactoryBase&) = delete;
    YClassFactoryBase& operator=(const YClassFactoryBase&) = delete;

    // Makes, numbers and names one object: InstantiateObject_Internal, the id
    // "o" + the next number, then name and display name when not empty. A
    // failure uses no number.
    boost::shared_ptr<YObject> InstantiateObject(YObjectBase* parent,
                                                 boost::shared_ptr<YObjectInfo> info,
                                                 const Zyn::YString& name,
                                                 const Zyn::YString& displayName) const;
    // A new root container from the root info (no parent, no name).
    virtual boost::shared_ptr<YRootContainer> InstantiateRootContainer() const;
    // Builds the object for info's class name; an unknown class name raises
    // 212 after the line "Unknown legacy table entry ".
    virtual boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent, boost::shared_ptr<YObjectInfo> info) const;
    // The root info's FindObjectInfo.
    boost::shared_ptr<YObjectInfo> FindObjectInfo(unsigned int classId, unsigned short subClassId);

    const boost::shared_ptr<YObjectInfo>& GetRootInfo() const { return m_rootInfo; }

    // Owns a newly built object: its periodic task is stopped (waiting for a
    // running tick) before any of its destructors runs.
    static boost::shared_ptr<YObject> Own(YObject* object);

protected:
    boost::shared_ptr<YObjectInfo> m_rootInfo;

private:
    static std::atomic<unsigned int> s_nextObjectIdNumber;
};
