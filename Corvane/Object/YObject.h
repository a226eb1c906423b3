#pragma once

#include "Corvane/Object/YObjectBase.h"

// The class every concrete backup object derives from.
class YObject : public YObjectBase
{
public:
    YObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
        : YObjectBase(parent, std::move(objectInfo))
    {
    }
    ~YObject() override = default;
};
