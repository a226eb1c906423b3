/*
 * Checks that a log line is still written when working out its prefix throws: the text "RTTI
 * ERROR" then stands where the prefix would be.
 */
#include "Zyn/Debug/Debug.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogPrefix.h"
#include "ZynTest/RecordingLogger.h"

namespace DebugHooksTest
{
// A class whose log prefix cannot be worked out.
struct Unnamable
{
};
} // namespace DebugHooksTest

// Has to come before the test, because a template cannot be specialised after its first implicit
// instantiation.
template <>
Zyn::YString
Zyn::Log::GetLogPostfix<DebugHooksTest::Unnamable>(const DebugHooksTest::Unnamable& /*object*/)
{
    throw std::runtime_error("no name");
}

namespace
{
TEST(DebugHooks, FailedLogPrefixCallsTheHookAndTheLineIsStillWritten)
{
    const ZynTest::ScopedRecordingLogger logger({16});
    const DebugHooksTest::Unnamable object;
    ZYN_LOG(16, Zyn::Log::GetLogPrefix(object), "still " << 1);
    const auto lines = logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "RTTI ERRORstill 1\n");
}
} // namespace
