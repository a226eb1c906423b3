#pragma once

// Compiling small sources against the framework headers, for tests that prove
// what must not build. The test program needs ZYN_TEST_CXX and
// ZYN_TEST_INCLUDE_DIR, which libzyn/CMakeLists.txt gives the programs that
// use this header.

#include <string>

#include "ZynTest/RunProgram.h"

#if !defined(ZYN_TEST_CXX) || !defined(ZYN_TEST_INCLUDE_DIR)
#error "ZYN_TEST_CXX and ZYN_TEST_INCLUDE_DIR must be defined for this test program"
#endif

namespace ZynTest
{
// True when source compiles (syntax only, C++17) against the framework
// headers. The compiler's messages go to the test's standard error.
inline bool Compiles(const std::string& source)
{
    const ProgramResult result =
        RunProgram({ZYN_TEST_CXX, "-std=c++17", "-fsyntax-only", "-I", ZYN_TEST_INCLUDE_DIR, "-x",
                    "c++", "-", "-o", "/dev/null"},
                   source);
    return result.exitStatus == 0;
}
} // namespace ZynTest
