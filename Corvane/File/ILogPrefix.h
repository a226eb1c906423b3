#pragma once

#include "Zyn/String/YString.h"

namespace Corvane
{
namespace File
{
// A text that names an instance in its log lines, after the class name.
class ILogPrefix
{
public:
    virtual ~ILogPrefix() = default;
    // Empty unless the class gives one.
    virtual Zyn::YString GetLogPrefix() const { return Zyn::YString(); }
};
} // namespace File
} // namespace Corvane
