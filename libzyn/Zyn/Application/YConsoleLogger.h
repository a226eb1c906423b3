#pragma once

#include "Zyn/File/YFile.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"

namespace Zyn
{
namespace Application
{

// The output of a console program: every text flushed on one of its
// contexts is printed on standard output (each thread composes in its own
// context; flushed texts of different threads are printed whole, one after
// another). It knows no log types.
class YConsoleLogger : public Log::YLogBase
{
public:
    YConsoleLogger();
    // Closes the mirror file.
    ~YConsoleLogger() override;

    // Prints the context's text with its indentation ("%s\r" when the context
    // marks the line to be overwritten), mirrors it to the open mirror file
    // and resets the context. Failures of printing are ignored.
    void FlushInternal(Log::YLogCtx& ctx) override;

private:
    // An optional mirror of the output; the framework never opens it.
    File::YFile m_file;
};

} // namespace Application
} // namespace Zyn
