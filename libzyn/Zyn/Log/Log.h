#pragma once

#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YLogLine.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/String/YStream.h"

// Writes one log line of the given type: the prefix (a YString, written
// unquoted), then the streamed expression, then the end of the line. Neither
// the prefix nor the expression is evaluated unless a global logger exists and
// the type is enabled. A log statement never throws: when building the line
// raises, the line is dropped whole (an error raised on the way has logged
// itself as a line of its own). Example:
//   ZYN_LOG(22, Zyn::Log::GetLogPrefix(*this), "queued " << count << " tasks");
#define ZYN_LOG(logType, prefix, expr)                                                             \
    ZYN_LOG_TO(::Zyn::Log::GetGlobalLogger(), logType, prefix, expr)

// The same through the given logger (a YLogBase*; nothing when it is null).
#define ZYN_LOG_TO(logger, logType, prefix, expr)                                                  \
    do                                                                                             \
    {                                                                                              \
        ::Zyn::Log::YLogBase* const zynLogger_ = (logger);                                         \
        if (zynLogger_ != nullptr && ::Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(logType))   \
        {                                                                                          \
            try                                                                                    \
            {                                                                                      \
                ::Zyn::Log::YLogLine zynLogLine_(*zynLogger_);                                     \
                zynLogLine_.GetContext() << (prefix).c_str() << expr;                              \
                zynLogLine_.End();                                                                 \
            }                                                                                      \
            catch (...)                                                                            \
            {                                                                                      \
            }                                                                                      \
        }                                                                                          \
    } while (0)

// The same for free functions: the prefix is the camel-cased log-type name.
#define ZYN_LOG_TYPE(logType, expr) ZYN_LOG(logType, ::Zyn::Log::GetLogTypePrefix(logType), expr)
