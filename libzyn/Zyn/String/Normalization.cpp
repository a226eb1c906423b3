/*
 * Validates UTF-8 text up to its first NUL and returns it in normalization form C by way of ICU.
 * The bytes are checked, converted to UTF-16, returned as they were if already normalized, and
 * otherwise composed and converted back. Failed validation, normalizer lookup and composition all
 * end in RaiseParseFailure.
 */
#include "Zyn/String/Normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstring>
#include <string>

#include <utf8cpp/utf8.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace String
{

namespace
{

const char* const s_file = "libzyn/Zyn/String/Normalization";
const unsigned int s_logZynExc = 15;

[[noreturn]] void RaiseParseFailure(unsigned int line)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logZynExc, ZYNERR_PARSE_FAILURE,
                                line, s_file, "ConvertToUtf8FormC", Zyn::YString());
}

} // namespace

Zyn::YString ConvertToUtf8FormC(const Zyn::YString& text)
{
    const std::string& bytes = text;
    const std::string::size_type length = std::strlen(bytes.c_str());
    if (!utf8::is_valid(bytes.data(), bytes.data() + length))
        RaiseParseFailure(__LINE__);

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr)
        RaiseParseFailure(__LINE__);
    // fromUTF8 replaces ill-formed bytes with U+FFFD and reports no error, so validity has to be
    // checked before this point.
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(length)));
    // Most texts are in form C already.
    if (nfc->isNormalized(source, status) && U_SUCCESS(status))
        return Zyn::YString(bytes.substr(0, length));
    // ICU functions return at once when status already holds a failure, so one left by
    // isNormalized must be cleared before composing.
    status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status))
        RaiseParseFailure(__LINE__);
    std::string result;
    composed.toUTF8String(result);
    return Zyn::YString(std::move(result));
}

} // namespace String
} // namespace Zyn
