#pragma once

namespace Zyn
{
namespace Db
{

// The kind of transaction the outermost transaction of a connection begins;
// the type of a nested transaction has no effect. Engines treat every value
// other than EXCLUSIVE as DEFERRED.
enum TransactionType : unsigned int
{
    EXCLUSIVE = 0,
    DEFERRED = 1
};

} // namespace Db
} // namespace Zyn
