#include "Zyn/Type/YAny.h"

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Type
{

void YAny::ThrowCastError(bool constForm)
{
    if (constForm)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, "libzyn/Zyn/Type/YAny", "Cast", "Unable to cast ");
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__,
                                "libzyn/Zyn/Type/YAny", "Cast", "Unable to cast ");
}

} // namespace Type
} // namespace Zyn
