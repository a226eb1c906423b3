/*
 * Builds the database layer's errors by passing the caller's code, log type and source location on
 * to the general error factory.
 */
#include "Zyn/Db/DbError.h"

namespace Zyn
{
namespace Db
{

Exception::YError MakeDbError(unsigned int logType, unsigned int code, const char* file,
                              unsigned int line, const char* function, const Zyn::YString& text)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, logType, code, line, file,
                                 function, text);
}

} // namespace Db
} // namespace Zyn
