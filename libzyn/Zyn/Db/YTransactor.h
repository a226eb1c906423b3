#pragma once

#include "Zyn/Db/TransactionType.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YDbBase;

// A database object paired with a transaction type; holds both and does
// nothing else.
class YTransactor : public Util::YChildOf<YDbBase>
{
public:
    YTransactor(YDbBase* db, TransactionType type)
        : Util::YChildOf<YDbBase>(db)
        , m_type(type)
    {
    }
    virtual ~YTransactor() = default;

    TransactionType GetType() const { return m_type; }

private:
    TransactionType m_type;
};

} // namespace Db
} // namespace Zyn
