/*
 * Passes construction of the fatal error on to its YError base and overrides the throw so that the
 * derived type is kept.
 */
#include "zovIzizod/Core/YFatalError.h"

namespace Backup
{

YFatalError::YFatalError(unsigned int mask, unsigned int code, unsigned int type, unsigned int line,
                         const char* file, const char* function)
    : Zyn::Exception::YError(mask, code, type, line, file, function)
{
}

YFatalError::YFatalError(unsigned int mask, unsigned int code, unsigned int type, const char* info,
                         unsigned int line, const char* file, const char* function)
    : Zyn::Exception::YError(mask, code, type, info, line, file, function)
{
}

YFatalError::YFatalError(const Zyn::Exception::YError& error)
    : Zyn::Exception::YError(error)
{
}

YFatalError::~YFatalError() = default;

void YFatalError::ThrowIfSet() const
{
    // A throw copies the static type of its operand, so this override is what keeps the exception
    // a YFatalError.
    if (IsErrorSet())
        throw *this;
}

} // namespace Backup
