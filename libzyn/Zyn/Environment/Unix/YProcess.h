#pragma once

#include <cstddef>
#include <chrono>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace Environment
{

// One external program run as a child of this process. The child starts from
// an argument vector (never a shell) with standard input on /dev/null, no
// descriptor above 2 and default signal dispositions; a program named without
// "/" is looked up in a fixed search path, not the caller's PATH. It gets our
// environment and working directory unless the Param names its own. Errors
// are YError of log type 33 (PROCESS). Used by one thread at a time; no lock.
class YProcess
{
public:
    // Where the child's standard output and standard error go. Standard error
    // is captured only with OutputPipe; every other type sends it to
    // /dev/null. Unknown values behave as OutputInherit.
    enum OutputType : unsigned int
    {
        OutputInherit = 0, // the parent's standard output
        OutputNull = 1,    // /dev/null
        OutputPipe = 2,    // both streams captured into lines
        OutputFile = 3,    // the output path, created or emptied
        OutputAppend = 4   // the output path, created or appended to
    };

    // Every non-zero value selects standard error.
    enum Stream
    {
        StdOut = 0,
        StdErr = 1
    };

    struct Param
    {
        Param(File::YPath command, std::vector<Zyn::YString> arguments, bool startNow,
              bool killOnRelease, bool killOnWaitFailure);

        // Stores the output type and path; returns this Param.
        Param& SetOutput(OutputType type, File::YPath path);
        // The child's whole environment: exactly these "NAME=value" entries,
        // nothing of ours. Returns this Param.
        Param& SetEnvironment(std::vector<Zyn::YString> environment);
        // The directory the child starts in (opened by Start, which raises
        // an errno error naming it when it cannot be). Returns this Param.
        Param& SetWorkingDirectory(File::YPath directory);

        // The program; its text is what is executed.
        File::YPath m_command;
        // The arguments, without the program name.
        std::vector<Zyn::YString> m_arguments;
        // The constructor starts the child.
        bool m_startNow;
        // Release (and so the destructor) kills a child not yet reaped.
        bool m_killOnRelease;
        // A Wait that ends by an error kills the child.
        bool m_killOnWaitFailure;
        // The child starts a session of its own (and so a process group
        // that it leads), detached from our terminal and our group: for a
        // program meant to outlive us. False by default.
        bool m_newSession;
        OutputType m_outputType;
        // The file of OutputFile and OutputAppend.
        File::YPath m_outputPath;
        // The most memory captured output may take (OutputPipe): past it the
        // child is killed and Wait raises ZYNERR_OVERFLOW (75) naming the cap.
        unsigned long long m_outputCap;
        // m_environment replaces ours (SetEnvironment).
        bool m_ownEnvironment;
        std::vector<Zyn::YString> m_environment;
        // Empty: our working directory.
        File::YPath m_workingDirectory;
    };

    // The default of Param::m_outputCap: 256 MiB.
    static constexpr unsigned long long kDefaultOutputCap = 256ull << 20;

    // Starts the child when param.m_startNow is set (its errors leave the
    // constructor). A child started with m_killOnRelease or m_killOnWaitFailure
    // whose output does not go to our own standard output leads a process
    // group of its own: the time-out, Cancel, Kill and Release signal the
    // whole group, so that nothing it started outlives it. A child that shares
    // our output (and so our terminal) stays in our group.
    explicit YProcess(Param param);
    // Release; never raises.
    ~YProcess();

    YProcess(const YProcess&) = delete;
    YProcess& operator=(const YProcess&) = delete;

    // Starts the child. 175 "Has already started: " when started; an errno
    // error naming the program when it is missing or cannot be executed,
    // naming the working directory when that cannot be opened, or when a
    // pipe cannot be made; the file layer's error when the output file cannot
    // be opened.
    void Start();
    // Waits for the child and drains its pipes as output arrives; a zero
    // duration waits without limit. With a duration and captured output, the
    // wait also lasts until the pipes end (a background job of the child that
    // holds them counts). Returns the exit status (0-255), or 0xFFFFFFFF when
    // a signal ended the child; a reaped child returns its code at once. 176
    // "Timed out: " when the duration passes (also while output floods in),
    // 75 when captured output passes m_outputCap, the cancellation error when
    // the calling thread is told to stop; with m_killOnWaitFailure the child
    // (its group) is then killed and reaped later by Release.
    unsigned int Wait(const Time::YDuration& duration);
    // Reads what the stream's pipe holds now and cuts it into lines (without
    // the newline; a carriage return stays, trailing NUL bytes are dropped).
    // With final, an unfinished last line is delivered too and the pipe closed.
    void ReadOutput(Stream stream, bool final);
    // The lines collected so far; empty for a stream that is not captured.
    const std::vector<Zyn::YString>& GetOutput(Stream stream) const;
    // The lines collected so far, handed over without a copy; the stream's
    // list is left empty.
    std::vector<Zyn::YString> TakeOutput(Stream stream);
    // SIGINT to a child not yet reaped; 175 when not started.
    void Cancel();
    // Zero duration: SIGKILL at once. Otherwise SIGINT, then Wait(duration),
    // and SIGKILL when that times out. 175 when not started; nothing when
    // reaped.
    void Kill(const Time::YDuration& duration);
    // 175 when not started.
    unsigned int GetPid() const;
    // 175 when not started or not yet reaped by Wait.
    unsigned int GetReturnCode() const;
    // The program's file name and the arguments, joined by blanks, unquoted.
    Zyn::YString GetCommandString() const;
    // Kills a running child when m_killOnRelease is set, makes sure the child
    // is reaped (a killed one at once, a child left running as soon as it
    // ends, so that it never stays a zombie) and returns to the state before
    // Start. Never raises.
    void Release();

private:
    // Bytes read from a pipe and not yet cut into lines, in one block that
    // grows (by realloc, so large blocks are remapped rather than copied)
    // without clearing its new space.
    class YPending
    {
    public:
        YPending() = default;
        ~YPending();
        YPending(const YPending&) = delete;
        YPending& operator=(const YPending&) = delete;

        // Room for at least n more bytes at End(); raises YError 21 when the
        // memory cannot be had.
        void Reserve(std::size_t n);
        char* End() { return m_data + m_size; }
        void Grow(std::size_t n) { m_size += n; }
        // Drops the first n bytes, moving the rest to the front.
        void Consume(std::size_t n);
        // Empties the block and gives its memory back.
        void Free();
        const char* Data() const { return m_data; }
        std::size_t Size() const { return m_size; }

    private:
        char* m_data = nullptr;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;
    };

    struct Capture
    {
        // The parent's read end; invalid when the stream is not captured or
        // its final read closed it.
        Util::YUnxHandle m_read;
        // The pipe reported end of file: it is no longer polled.
        bool m_ended = false;
        // Output not yet cut into lines. While a wait without a time limit
        // runs, output piles up here and is cut about every MiB, so the
        // block stays small. A wait with a time limit leaves it uncut until
        // the child is done (a time-out or the cap then drops one block, not
        // millions of lines), and that cut sizes the line list once.
        YPending m_pending;
        // The leading bytes of m_pending already searched for a newline.
        std::size_t m_searched = 0;
        // The line feeds in m_pending: the lines a cut would make.
        unsigned long long m_feeds = 0;
        std::vector<Zyn::YString> m_lines;
        // The bytes of the texts in m_lines.
        unsigned long long m_lineBytes = 0;
    };

    Capture& GetCapture(Stream stream);
    void ResetCaptures();
    // Reads what the pipe holds now into the capture, chunk by chunk, until
    // it is empty or the deadline (when given) has passed; without a
    // deadline, cuts lines whenever much output waits. Raises 75 past the
    // output cap.
    void ReadPipe(Capture& capture,
                  const std::chrono::steady_clock::time_point* deadline = nullptr);
    // Cuts the complete lines of the pending output into the line list; with
    // final, an unfinished last line too.
    void CutLines(Capture& capture, bool final);
    // The memory both captures hold, with their uncut lines made, estimated
    // from above.
    unsigned long long HeldOutput() const;
    // The capture's pending block (counted twice: it and the texts cut from
    // it), its line texts and its line list.
    static unsigned long long LineListBytes(const Capture& capture);
    [[noreturn]] void RaiseOutputCap() const;
    // Blocks in poll on the child's exit and its pipes for up to timeoutMs.
    void PollChild(int timeoutMs);
    // Sends the signal to the child, or to its group when it leads one.
    void Signal(int signal) const;

    Param m_param;
    unsigned int m_pid;
    // The child leads a process group of its own.
    bool m_ownGroup;
    // The child has ended but is not yet reaped (its pid, and so its group,
    // cannot be taken by another process meanwhile).
    bool m_ended;
    bool m_exited;
    unsigned int m_returnCode;
    // Readable when the child ends; invalid when the kernel offers none.
    Util::YUnxHandle m_exitHandle;
    Capture m_stdOut;
    Capture m_stdErr;
};

} // namespace Environment
} // namespace Zyn
