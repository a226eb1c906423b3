#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "zovIzizod/Core/YJobPath.h"

class YObjectInfo;

// One kind of backup object: the implementation class the factory builds,
// the ids it carries in job paths, the name its objects start with, how it
// sorts among siblings and the kinds of child it may hold. Infos form a tree
// owned by the class factory; nothing changes them once the factory is built.
class YObjectInfoBase
{
public:
    YObjectInfoBase();
    virtual void Reset();

    // The first descendant (depth first, registration order; this info is
    // not compared) whose class name equals className, or an empty pointer.
    boost::shared_ptr<YObjectInfo> FindObjectInfo(const Zyn::YString& className) const;
    // The same by class id and subclass id.
    boost::shared_ptr<YObjectInfo> FindObjectInfo(unsigned int classId,
                                                  unsigned short subClassId) const;

    // Class id, subclass id and name equal; the display name is ignored.
    bool operator==(const Backup::YJobPath::Component& component) const;
    bool operator!=(const Backup::YJobPath::Component& component) const
    {
        return !(*this == component);
    }

    Zyn::YString m_name;
    unsigned int m_flags;
    unsigned char m_subClassId;
    unsigned int m_classId;
    unsigned int m_restoreOrder;
    Zyn::YString m_className;
    bool m_recoverableErrors;
    unsigned long long m_defaultSize;
    std::vector<boost::shared_ptr<YObjectInfo>> m_childInfos;

protected:
    ~YObjectInfoBase() = default;
};

class YObjectInfo : public YObjectInfoBase
{
public:
    YObjectInfo() = default;
    virtual ~YObjectInfo() = default;
    void Reset() override;
};

// The info as text for logs.
Zyn::YStream& operator<<(Zyn::YStream& stream, boost::shared_ptr<YObjectInfo> info);
