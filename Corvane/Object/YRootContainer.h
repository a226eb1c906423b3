#pragma once

#include "Corvane/Object/YObject.h"

// The object at the top of every job's tree (class id 384). A job makes it
// with the class factory's InstantiateRootContainer, gives it the job with
// SetJob and keeps it for its life.
class YRootContainerBase : public YObject
{
public:
    YRootContainerBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YRootContainerBase() override;

    // The root container as the job holds it; needs the job.
    boost::shared_ptr<YRootContainerBase> GetObjectPtr() const;
};

class YRootContainer : public YRootContainerBase
{
public:
    YRootContainer(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YRootContainer() override;
};
