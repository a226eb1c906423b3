#include "Corvane/Factory/YClassFactory.h"

#include <utility>

#include "Corvane/Object/YObject.h"

YClassFactory::YClassFactory() = default;

YClassFactory::~YClassFactory() = default;

boost::shared_ptr<YObject>
YClassFactory::InstantiateObject_Internal(YObjectBase* parent,
                                          boost::shared_ptr<YObjectInfo> info) const
{
    return YClassFactoryBase::InstantiateObject_Internal(parent, std::move(info));
}
