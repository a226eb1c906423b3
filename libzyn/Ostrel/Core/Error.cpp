/*
 * Throws the framework's exception with the caller's log mask, source position and text: one
 * function passes a framework code through, the other marks the value as an errno and casts it to
 * unsigned. Neither returns.
 */
#include "Ostrel/Core/Error.h"

namespace Zyn
{
namespace Install
{
namespace Detail
{

void RaiseCode(unsigned int code, unsigned int mask, unsigned int line, const char* file,
               const char* function, const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, mask, code, line, file,
                                     function, text);
}

void RaiseErrno(int err, unsigned int mask, unsigned int line, const char* file,
                const char* function, const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, mask,
                                     static_cast<unsigned int>(err), line, file, function, text);
}

} // namespace Detail
} // namespace Install
} // namespace Zyn
