#pragma once

#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Profile
{
// The one recursive mutex of the process that guards every profile object,
// the cache of shared profiles and the maps of every configuration object.
Zyn::Thread::YMutex GetMutex();
// Takes one level of that mutex; it is held while the result lives.
Zyn::Thread::YMutex::YLock Lock();
} // namespace Profile
} // namespace Zyn
