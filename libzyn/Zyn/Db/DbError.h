#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Db
{

// The log types of the database layer's errors and lines.
const unsigned int LOG_ZYN_EXC = 15;
const unsigned int LOG_DB = 34;
const unsigned int LOG_CRITICAL = 510;

// A framework-code error of the database layer, raised at line of function in
// file, under log type logType.
Exception::YError MakeDbError(unsigned int logType, unsigned int code, const char* file,
                              unsigned int line, const char* function, const Zyn::YString& text);

} // namespace Db
} // namespace Zyn
