#pragma once

namespace Zyn
{
namespace Db
{
namespace SQLite
{

// The most bytes SQLite held at once in this process since the last reset;
// reset starts a new measurement.
long long MemoryHighWater(bool reset);
// The bytes SQLite holds now.
long long MemoryUsed();

} // namespace SQLite
} // namespace Db
} // namespace Zyn
