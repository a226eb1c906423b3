#pragma once

// Internal to the session's sources: its error maker, log type and the
// big-endian fields of the frame.

#include <cstring>

#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/Printable.h"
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

// Peer text for a log line, kept on its line (see Zyn/String/Printable.h).
using Zyn::String::Printable;

} // namespace SessionDetail
} // namespace IO
} // namespace Zyn
