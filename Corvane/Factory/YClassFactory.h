#pragma once

#include "Corvane/Factory/YClassFactoryBase.h"

// The agent's class factory: the registered object kinds below the root.
// The command service builds one and hands it to every job.
class YClassFactory : public YClassFactoryBase
{
public:
    YClassFactory();
    ~YClassFactory();

    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override;
};
