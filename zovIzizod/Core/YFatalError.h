#pragma once

#include "Zyn/Exception/YError.h"

namespace Backup
{

// An error that must end the work it interrupts (a background batch, a job):
// a Zyn::Exception::YError with no data of its own, so every handler of
// YError catches it, and handlers that let per-file errors pass on test for
// this type first. Built like a YError; ThrowIfSet throws a YFatalError.
class YFatalError : public Zyn::Exception::YError
{
public:
    YFatalError() = default;
    YFatalError(unsigned int mask, unsigned int code, unsigned int type, unsigned int line,
                const char* file, const char* function);
    YFatalError(unsigned int mask, unsigned int code, unsigned int type, const char* info,
                unsigned int line, const char* file, const char* function);
    // Every field of error, now fatal.
    explicit YFatalError(const Zyn::Exception::YError& error);
    YFatalError(const YFatalError& other) = default;
    YFatalError& operator=(const YFatalError& other) = default;
    ~YFatalError() override;

    void ThrowIfSet() const override;
};

} // namespace Backup
