#pragma once

// Capturing the YError a framework call raises, for tests.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/Exception/YError.h"

namespace ZynTest
{
// What a call raised. When it raised nothing, raised is false, the numbers are
// 0 and the texts empty.
struct CaughtError
{
    bool raised = false;
    unsigned int code = 0; // the framework code
    std::string info;
    std::string function;
    std::string file;
    unsigned int line = 0;
    unsigned int mask = 0; // the log type
    Zyn::Exception::ExceptionType type = Zyn::Exception::EXCEPTION_TYPE_CCODE;
    std::string summary;

    explicit operator bool() const { return raised; }
};

// Runs f and returns the YError it raises, if any. Other exceptions pass through.
template <typename F>
CaughtError CatchYError(F&& f)
{
    CaughtError caught;
    try
    {
        f();
    }
    catch (const Zyn::Exception::YError& e)
    {
        caught.raised = true;
        caught.code = e.GetCcode();
        caught.info = e.GetInfo();
        caught.function = e.GetFunction();
        caught.file = e.GetFile();
        caught.line = e.GetLine();
        caught.mask = e.GetMessageMask();
        caught.type = e.GetType();
        caught.summary = e.GetSummary();
    }
    return caught;
}

// As CatchYError, and records a test failure when f raises no YError.
template <typename F>
CaughtError ExpectYError(F&& f)
{
    CaughtError caught = CatchYError(std::forward<F>(f));
    if (!caught.raised)
        ADD_FAILURE() << "no YError raised";
    return caught;
}

// Expects f to raise a YError of code at line of function in file, logged as
// CRITICAL (mask 510), and returns it for further checks.
template <typename F>
CaughtError ExpectRaisedAt(F&& f, unsigned int code, unsigned int line, const char* function,
                           const char* file)
{
    const CaughtError e = CatchYError(std::forward<F>(f));
    if (!e.raised)
    {
        ADD_FAILURE() << "no error raised for " << function;
        return e;
    }
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.line, line);
    EXPECT_EQ(e.function, function);
    EXPECT_EQ(e.file, file);
    EXPECT_EQ(e.mask, 510u);
    return e;
}
} // namespace ZynTest
