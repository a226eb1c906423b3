#include "Zyn/IO/SessionSupport.h"

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace IO
{
namespace SessionDetail
{

Exception::YError Make(unsigned int logType, unsigned int code, unsigned int line,
                       const char* function, const YString& text)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, logType, code, line, s_file,
                                 function, text);
}

const Thread::YTask* CurrentTask()
{
    // Asked on every release, mostly from threads that run no task: found
    // without Thread::GetTask, whose logged error would cost more than the
    // release itself.
    const Thread::YThread* thread = Thread::GetThread();
    if (!thread || thread->GetChildRunnables().empty())
        return nullptr;
    return dynamic_cast<const Thread::YTask*>(thread->GetChildRunnables().back());
}

unsigned int ReadBigEndian(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
           (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}

void WriteBigEndian(unsigned char* p, unsigned int value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

} // namespace SessionDetail
} // namespace IO
} // namespace Zyn
