#pragma once

// Internal to the session's sources: its error maker, log type and the
// big-endian fields of the frame.

#include <cstring>

#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YTask.h"

namespace Zyn
{
namespace IO
{
namespace SessionDetail
{

// Log type SESSION.
const unsigned int s_logType = 5;
const char* const s_file = "libzyn/Zyn/IO/YSession";

// A framework error of the session (type 0), logged as it is made.
Exception::YError Make(unsigned int logType, unsigned int code, unsigned int line,
                       const char* function, const YString& text);

// The task the calling thread runs, or null.
const Thread::YTask* CurrentTask();

// A 32-bit big-endian field at p.
unsigned int ReadBigEndian(const unsigned char* p);
void WriteBigEndian(unsigned char* p, unsigned int value);

// Peer text for a log line: control characters and backslashes as escapes
// ("\\n", "\\x01"), so that it stays on its line.
inline YString Printable(const YString& text)
{
    static const char digits[] = "0123456789abcdef";
    YString out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7f)
        {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
        else
            out += c;
    }
    return out;
}

} // namespace SessionDetail
} // namespace IO
} // namespace Zyn
