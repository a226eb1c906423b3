/*
 * Hands construction straight through to YObject and looks up the shared pointer to the root
 * container through the job, so GetObjectPtr can be called only once m_job has been set.
 */
#include "Corvane/Object/YRootContainer.h"

#include <utility>

#include "Corvane/Core/YJobBase.h"

YRootContainerBase::YRootContainerBase(YObjectBase* parent,
                                       boost::shared_ptr<YObjectInfo> objectInfo)
    : YObject(parent, std::move(objectInfo))
{
}

YRootContainerBase::~YRootContainerBase() = default;

boost::shared_ptr<YRootContainerBase> YRootContainerBase::GetObjectPtr() const
{
    return m_job->GetRootContainer();
}

YRootContainer::YRootContainer(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : YRootContainerBase(parent, std::move(objectInfo))
{
}

YRootContainer::~YRootContainer() = default;
