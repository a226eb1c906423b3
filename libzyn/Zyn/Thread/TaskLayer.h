#pragma once

#include "Zyn/Thread/YTaskManager.h"

namespace Zyn
{
namespace Thread
{

// The settings of the master task manager: threadTimeout 10 s, itemTimeout
// 500 ms, no allocation limit, no strict maximum, 0 to 5 threads.
YTaskManager::Param GetMasterTaskManagerParam();

// Brings up the task layer: starts the master ticker, then creates the master
// task manager. A master installed before is destroyed after the new one is
// in place. Call it while no other thread uses the task layer.
void InitializeTaskLayer();
void InitializeTaskLayer(const YTaskManager::Param& masterParam);
// Deinitialises and destroys the master task manager, then stops the master
// ticker. Safe to call when the layer is down.
void DeinitializeTaskLayer();

} // namespace Thread
} // namespace Zyn
