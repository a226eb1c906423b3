#include "Zyn/Environment/Environment.h"

namespace Zyn
{
namespace Environment
{

YProcess::Param& YProcess::Param::SetOutput(OutputType type, File::YPath path)
{
    m_outputType = type;
    m_outputPath = std::move(path);
    return *this;
}

std::pair<unsigned int, std::vector<YString>> Exec(const File::YPath& program,
                                                   const std::vector<YString>& arguments,
                                                   const Time::YDuration& timeout)
{
    YProcess process(YProcess::Param(program, arguments, true, true, true)
                         .SetOutput(YProcess::OutputPipe, File::YPath(YString())));
    const unsigned int code = process.Wait(timeout);
    return std::make_pair(code, process.TakeOutput(YProcess::StdOut));
}

} // namespace Environment
} // namespace Zyn
