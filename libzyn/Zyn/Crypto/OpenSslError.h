#pragma once

namespace Zyn
{
namespace Crypto
{
// Takes the earliest error of the calling thread's OpenSSL error queue (the
// queue is emptied) and throws it as YError 47 (ZYNERR_CYPHER_FAILURE), log
// type 15, with OpenSSL's text, recorded at the given line, file and function.
// With an empty queue the text is OpenSSL's text for error code 0.
[[noreturn]] void TranslateOpenSslError(unsigned int line, const char* file, const char* function);

// The same, recorded at this function's own position.
[[noreturn]] void TranslateOpenSslError();
} // namespace Crypto
} // namespace Zyn
