#include "Zyn/Type/YAny.h"

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Type
{

namespace
{
// The source lines that peers see in a cast error: they tell the constant
// form (55) from the mutable one (64), whatever the layout of this file.
const unsigned int s_constCastLine = 55;
const unsigned int s_mutableCastLine = 64;
} // namespace

void YAny::ThrowCastError(bool constForm)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                constForm ? s_constCastLine : s_mutableCastLine,
                                "libzyn/Zyn/Type/YAny", "Cast", "Unable to cast ");
}

} // namespace Type
} // namespace Zyn
