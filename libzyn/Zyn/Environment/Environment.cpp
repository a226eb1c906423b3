/*
 * Runs a child process to its end and returns its exit code with its output lines. Exec sets up
 * the parameters, hands them to the process, waits, and collects the output last.
 */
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
                                                   const Time::YDuration& timeout,
                                                   unsigned long long outputCap)
{
    YProcess::Param param(program, arguments, true, true, true);
    param.SetOutput(YProcess::OutputPipe, File::YPath(YString()));
    param.m_outputCap = outputCap;
    // The parameters are moved away here, so every setting has to be made before.
    YProcess process(std::move(param));
    const unsigned int code = process.Wait(timeout);
    return std::make_pair(code, process.TakeOutput(YProcess::StdOut));
}

} // namespace Environment
} // namespace Zyn
