#pragma once

#include <sys/types.h>

#include <vector>

#include "Zyn/String/YString.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace Environment
{
namespace Detail
{

// The directories searched for a program named without "/": fixed, since
// programs are started by root and the caller's PATH is not to be trusted.
extern const char* const kProgramSearchPath;

// The program as it is executed: a name holding "/" unchanged, else the
// first executable regular file of that name in kProgramSearchPath; empty
// when there is none.
Zyn::YString ResolveProgram(const Zyn::YString& program);

// The descriptors a child gets as standard output and standard error; -1
// leaves standard output as the parent's and sends standard error to
// /dev/null. Standard input is always /dev/null. A directory descriptor
// (not -1) becomes the child's working directory; an environment (not null)
// is the child's whole environment instead of ours.
struct ChildStreams
{
    int m_output = -1;
    int m_error = -1;
    int m_directory = -1;
    const std::vector<Zyn::YString>* m_environment = nullptr;
};

// Starts program (resolved with ResolveProgram) with argv from an argument
// vector. The child has default signal dispositions, an empty signal mask
// and no descriptor above 2; with ownGroup it leads a process group of its
// own (its id is the child's pid), so that everything it starts can be
// signalled at once; with newSession it leads a session of its own (and so
// its own group too). Raises an errno error of log type 33 when it cannot be
// started, ENOENT when the program is not found.
pid_t SpawnChild(const Zyn::YString& program, const std::vector<Zyn::YString>& argv,
                 const ChildStreams& streams, bool ownGroup = false, bool newSession = false);

// /dev/null opened close-on-exec with flags, at a descriptor above 2; an
// errno error when it cannot be opened.
int OpenNull(int flags);
// The descriptor itself when it is above 2, else a close-on-exec duplicate
// above 2 (the original closed); -1 stays -1.
int AboveStandard(int fd);
// A close-on-exec pipe above 2 whose read end is non-blocking; an errno
// error when it cannot be made.
void MakePipe(Util::YUnxHandle& readEnd, Util::YUnxHandle& writeEnd);

// A descriptor that becomes readable when the child ends, or -1 when the
// kernel offers none.
int OpenExitHandle(pid_t pid);
// Reaps a child that has been killed; waits for it.
void ReapNow(pid_t pid) noexcept;
// Reaps a child that is left running as soon as it ends, without blocking
// the caller. One thread of the process waits for all such children.
void ReapWhenEnded(pid_t pid) noexcept;
// The number of children handed to ReapWhenEnded and not yet reaped.
std::size_t CountChildrenLeftRunning() noexcept;

} // namespace Detail
} // namespace Environment
} // namespace Zyn
