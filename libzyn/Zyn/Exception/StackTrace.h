#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Exception
{
// A text of the calling thread's call stack: at most 24 lines "[i] name\n",
// numbered from 1 (this function's own frame is left out). Empty when no
// symbols can be had. Never throws a framework error.
YString GetCurrentStackTrace();

// Formats captured symbol lines (frame 0 is skipped): each frame's mangled name
// is demangled when possible, else the whole symbol line is written.
YString FormatStackSymbols(const char* const* symbols, int count);
} // namespace Exception
} // namespace Zyn
