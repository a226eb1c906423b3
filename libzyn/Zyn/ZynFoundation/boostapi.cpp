/*
 * Turns standard exceptions and calls of empty functions into YErrors; an empty call is raised as
 * boost::bad_function_call and takes the same translation.
 */
#include "Zyn/ZynFoundation/boostapi.h"

#include <boost/function/function_base.hpp>

#include "Zyn/Exception/TranslateYError.h"

namespace Zyn
{
namespace Exception
{
void ThrowAsYError(const std::exception& e)
{
    throw TranslateYError(e, 510, 12, "libzyn/Zyn/ZynFoundation/boostapi", "throw_exception",
                          YString());
}

void ThrowEmptyFunctionCall()
{
    ThrowAsYError(boost::bad_function_call());
}
} // namespace Exception
} // namespace Zyn
