#include "Zyn/Thread/RequiredCheck.h"

#include <cstdlib>
#include <iostream>

#include "Zyn/Exception/StackTrace.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Thread
{

void RequiredCheckFailed(const char* condition, const YString& message, const char* function,
                         const char* file, unsigned int line)
{
    std::ostream& err = std::cerr;
    // Each line is one run of insertions and a flush; the report must come out
    // even when the text helpers below fail, so they are guarded one by one.
    err << "******** Abort due to required check: '" << condition;
    if (message.empty())
        err << "'";
    else
        err << "' " << static_cast<const std::string&>(message);
    err << std::endl;

    err << "******** ThreadId: 0x" << std::hex << GetThreadId() << std::dec << std::endl;

    YString name;
    try
    {
        name = GetName();
    }
    catch (...)
    {
    }
    err << "******** ThreadName: " << static_cast<const std::string&>(name) << std::endl;

    err << "******** Method: " << function << " " << file << ":" << line << std::endl;

    YString stack;
    try
    {
        stack = Exception::GetCurrentStackTrace();
    }
    catch (...)
    {
    }
    err << "******** Stack: " << std::endl << static_cast<const std::string&>(stack) << std::endl;

    Debug::EnterDebugger();
    std::abort();
}

} // namespace Thread
} // namespace Zyn
