/*
 * Adds two object kinds to the root info the base constructor has already made, and builds the
 * object for either one when its info comes back. The choice goes by class name, so a name
 * registered in the constructor needs an equal one in InstantiateObject_Internal. Other names fall
 * through to the base class, which builds the root container or throws.
 */
#include "Corvane/Factory/YClassFactory.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Corvane/Object/YFsContainer.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YOsFilterObjectBase.h"

namespace
{
boost::shared_ptr<YObjectInfo> MakeInfo(const char* className, const char* name,
                                        unsigned int classId, unsigned char subClassId,
                                        unsigned int flags, bool recoverableErrors)
{
    boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
    info->m_className = className;
    info->m_name = name;
    info->m_classId = classId;
    info->m_subClassId = subClassId;
    info->m_flags = flags;
    info->m_recoverableErrors = recoverableErrors;
    return info;
}
} // namespace

// The agent's object kinds below the root: the file systems (flag 2: change
// detection's file-system kind) and the OS filters (flag 8: jobs take no
// object lock on it).
YClassFactory::YClassFactory()
{
    m_rootInfo->m_childInfos.push_back(MakeInfo("YFsContainer", "File Systems", 1814, 7, 2, true));
    m_rootInfo->m_childInfos.push_back(
        MakeInfo("YOsFilterObject", "Os Filters", 1815, 33, 8, false));
}

YClassFactory::~YClassFactory() = default;

boost::shared_ptr<YObject>
YClassFactory::InstantiateObject_Internal(YObjectBase* parent,
                                          boost::shared_ptr<YObjectInfo> info) const
{
    // The info must not be null, as its name is read first. It is moved only in the branch that
    // returns, so the later comparisons still see it.
    if (info->m_className == "YFsContainer")
        return Own(new YFsContainer(parent, std::move(info)));
    if (info->m_className == "YOsFilterObject")
        return Own(new YOsFilterObject(parent, std::move(info)));
    return YClassFactoryBase::InstantiateObject_Internal(parent, std::move(info));
}
