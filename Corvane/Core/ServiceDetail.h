#pragma once

// Shared by the parts of the command service (construction and cleanup in
// YServiceCommandManager.cpp, the listener and its admission, the
// dispatcher, the redaction of log texts); not part of its interface.

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace ServiceDetail
{
constexpr unsigned int kCritical = 510;
constexpr unsigned int kCommandManager = 0x2000009;
constexpr unsigned int kConfigDirectoryId = 6;
constexpr unsigned int BKPERR_JOB_CANCELLED = 514;
constexpr unsigned int BKPERR_AGENT_SHUTTING_DOWN = 515;

// The log prefix of the service's lines.
Zyn::YString Prefix();
// A framework error of the service (log type CRITICAL) raised in file.
Zyn::Exception::YError MakeError(const char* file, unsigned int code, unsigned int line,
                                 const char* function, const Zyn::YString& text);

// The admission's times and the descriptor limit its caps derive from, with
// the test hooks' values when they are set (YServiceListener.cpp).
Zyn::Time::YDuration UnverifiedDeadline();
Zyn::Time::YDuration AdmissionInterval();
unsigned long long DescriptorLimit();
} // namespace ServiceDetail
