#include "Zyn/Crypto/OpenSslError.h"

#include <openssl/err.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
YString TakeOpenSslErrorText()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    // The rest belongs to the same failure: none of it may be taken for the
    // cause of a later one on this thread.
    ERR_clear_error();
    return YString(text);
}

void ClearOpenSslErrors()
{
    ERR_clear_error();
}
} // namespace Detail

void TranslateOpenSslError(unsigned int line, const char* file, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_CYPHER_FAILURE, line,
                                file, function, Detail::TakeOpenSslErrorText());
}

void TranslateOpenSslError()
{
    TranslateOpenSslError(__LINE__, "libzyn/Zyn/Crypto/OpenSslError", "TranslateOpenSslError");
}
} // namespace Crypto
} // namespace Zyn
