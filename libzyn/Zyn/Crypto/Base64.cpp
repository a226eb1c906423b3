/*
 * Converts between byte buffers and single-line Base64 text with OpenSSL's block functions.
 * Encoding sizes the text up front and trims it; decoding first has PaddingOf check the form of
 * the text, then decodes whole groups and cuts off the bytes that stand for padding.
 */
#include "Zyn/Crypto/Base64.h"

#include <openssl/evp.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/Base64";

bool IsAlphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The number of "=" at the end of well-formed padded Base64 text, or -1 when
// the text is not that.
int PaddingOf(const YString& text)
{
    // The text must not be empty: 0 passes the test for a multiple of 4, and text[length - 1]
    // would then lie outside it. Base64DecodeData returns early for that reason.
    const std::size_t length = text.size();
    if (length % 4 != 0)
        return -1;
    int padding = 0;
    if (text[length - 1] == '=')
        padding = text[length - 2] == '=' ? 2 : 1;
    // The "=" sign is not in the alphabet, so one in any other place is refused: "Q===" gives
    // padding 2, then fails at index 1.
    for (std::size_t i = 0; i < length - static_cast<std::size_t>(padding); ++i)
    {
        if (!IsAlphabet(static_cast<unsigned char>(text[i])))
            return -1;
    }
    return padding;
}
} // namespace

YString Base64EncodeData(const Memory::YHeap<unsigned char>& bytes)
{
    if (bytes.Size() == 0)
        return YString();
    const int size = Util::NumericCast<int>(bytes.Size());
    // Four characters for each started group of 3, plus the terminating zero that EVP_EncodeBlock
    // writes. For 4 bytes that is 4 * 2 + 1 = 9; the function returns 8 and the resize drops the
    // zero.
    std::string text(4 * ((bytes.Size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, size);
    text.resize(static_cast<std::size_t>(written));
    return YString(std::move(text));
}

Memory::YHeap<unsigned char> Base64DecodeData(const YString& text)
{
    if (text.empty())
        return Memory::YHeap<unsigned char>();
    const int padding = PaddingOf(text);
    if (padding < 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "Base64DecodeData", "Invalid Base64 text");
    const int length = Util::NumericCast<int>(text.size());
    Memory::YHeap<unsigned char> out(text.size() / 4 * 3);
    // Well-formed input decodes to whole groups of 3, padding bytes included.
    const int decoded =
        EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), length);
    if (decoded != static_cast<int>(out.Size()))
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "Base64DecodeData", "Invalid Base64 text");
    // "QQ==" decodes to 3 bytes with padding 2, which leaves the 1 real byte.
    out.Resize(out.Size() - static_cast<unsigned long long>(padding));
    return out;
}
} // namespace Crypto
} // namespace Zyn
