/*
 * Chooses by dynamic type how a caught exception becomes a YError, handing all but existing
 * framework errors to MakeYError.
 */
#include "Zyn/Exception/TranslateYError.h"

namespace Zyn
{
namespace Exception
{
YError TranslateYError(const std::exception& e, unsigned int mask, unsigned int line,
                       const char* file, const char* function, const YString& text)
{
    // The other arguments are ignored here: the error keeps the mask and location it was raised
    // with.
    if (const YError* error = dynamic_cast<const YError*>(&e))
        return YError(*error);
    // The pointer's static type selects the MakeYError overload that reads the error code.
    if (const boost::system::system_error* systemError =
            dynamic_cast<const boost::system::system_error*>(&e))
        return MakeYError(*systemError, mask, line, file, function, text);
    return MakeYError(e, mask, line, file, function, text);
}

YError TranslateYError(const boost::system::system_error& e, unsigned int mask, unsigned int line,
                       const char* file, const char* function, const YString& text)
{
    return MakeYError(e, mask, line, file, function, text);
}
} // namespace Exception
} // namespace Zyn
