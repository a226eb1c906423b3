/*
 * Prints each flushed context on standard output and copies the same text to the mirror file when
 * that file is open. Both happen under the logger's mutex, so screen and file receive the texts in
 * the same order.
 */
#include "Zyn/Application/YConsoleLogger.h"

#include <cstdio>

namespace Zyn
{
namespace Application
{

YConsoleLogger::YConsoleLogger()
    : Log::YLogBase([this]() { return new Log::YLogCtx(this); })
{
}

YConsoleLogger::~YConsoleLogger()
{
    auto lock = GetMutex().Lock();
    try
    {
        m_file.Close();
    }
    catch (const Exception::YError&)
    {
    }
}

void YConsoleLogger::FlushInternal(Log::YLogCtx& ctx)
{
    auto lock = GetMutex().Lock();
    const YString text(ctx);
    std::printf(ctx.ModifierTop() == CarriageReturn ? "%s\r" : "%s", text.c_str());
    // A text ending in "\r" has no newline to push it out of a line-buffered stdout, so it is
    // flushed by hand.
    std::fflush(stdout);
    if (m_file.IsOpen())
        m_file.Write(text);
    ctx.Reset();
}

} // namespace Application
} // namespace Zyn
