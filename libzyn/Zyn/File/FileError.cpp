/*
 * Builds the file layer's errors from a code, a log mask and a site, as either errno or framework
 * errors, and throws them. The Raise functions throw what the matching Make function returns, so
 * both routes give the same error.
 */
#include "Zyn/File/FileError.h"

namespace Zyn
{
namespace File
{
namespace Detail
{

Zyn::Exception::YError MakeErrnoError(int err, unsigned int mask, const ErrorSite& site,
                                      const Zyn::YString& text)
{
    // MakeYError takes the mask before the code, and the line before the file and function, unlike
    // the parameters and ErrorSite here.
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, mask,
                                      static_cast<unsigned int>(err), site.line, site.file,
                                      site.function, text);
}

Zyn::Exception::YError MakeCodeError(unsigned int code, unsigned int mask, const ErrorSite& site,
                                     const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, mask, code, site.line,
                                      site.file, site.function, text);
}

void RaiseErrno(int err, unsigned int mask, const ErrorSite& site, const Zyn::YString& text)
{
    throw MakeErrnoError(err, mask, site, text);
}

void RaiseCode(unsigned int code, unsigned int mask, const ErrorSite& site,
               const Zyn::YString& text)
{
    throw MakeCodeError(code, mask, site, text);
}

} // namespace Detail
} // namespace File
} // namespace Zyn
