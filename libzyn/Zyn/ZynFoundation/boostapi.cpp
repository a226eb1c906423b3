#include "Zyn/ZynFoundation/boostapi.h"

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
} // namespace Exception
} // namespace Zyn
