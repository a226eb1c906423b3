#pragma once

#include "Zyn/Thread/Unix/YConditionInternalBase.h"

namespace Zyn
{
namespace Thread
{

// The shared state of a YCondition.
class YConditionInternal : public YConditionInternalBase
{
};

} // namespace Thread
} // namespace Zyn
