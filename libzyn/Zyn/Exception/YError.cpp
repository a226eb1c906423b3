/*
 * Builds complete errors in one go and adds the OS status type to the mapping of the base class.
 * Both constructors set the fields, map once and then freeze the result.
 */
#include "Zyn/Exception/YError.h"

#include "Zyn/Exception/MapErrno.h"

namespace Zyn
{
namespace Exception
{
YError::YError() = default;

YError::YError(unsigned int mask, unsigned int code, unsigned int type, unsigned int line,
               const char* file, const char* function)
{
    InitializeVariables();
    SetOriginalCcode(type, code);
    SetMessageMask(mask);
    SetDescription(YString());
    SetLine(line);
    if (file != nullptr)
        SetFile(YString(file));
    if (function != nullptr)
        SetFunction(YString(function));
    // Has to come before SetImmutable(true): on an immutable error MapError returns at once, and
    // the code would stay 0.
    MapError();
    SetImmutable(true);
}

YError::YError(unsigned int mask, unsigned int code, unsigned int type, const char* info,
               unsigned int line, const char* file, const char* function)
{
    InitializeVariables();
    SetOriginalCcode(type, code);
    SetMessageMask(mask);
    // SetInfo maps already; the MapError below also covers a null info.
    if (info != nullptr)
        YErrorBase::SetInfo(YString(info));
    SetLine(line);
    if (file != nullptr)
        SetFile(YString(file));
    if (function != nullptr)
        SetFunction(YString(function));
    MapError();
    SetImmutable(true);
}

YError::~YError() = default;

void YError::ThrowIfSet() const
{
    if (IsErrorSet())
        throw YError(*this);
}

void YError::MapError() const
{
    if (GetImmutable())
        return;
    // The base class would send this type to its default branch and code 111, whatever the value.
    if (GetType() == EXCEPTION_TYPE_OSERR)
        MapOsErr();
    else
        YErrorBase::MapError();
}

void YError::MapOsErr() const
{
    StoreMappedCcode(Zyn::Exception::MapErrno(GetOriginalCcode(), ZYNERR_UNEXPECTED_OS_ERROR));
    SetDescription(YString("Unknown OSErr"));
}
} // namespace Exception
} // namespace Zyn
