/*
 * Gives transports a shared base that turns asynchronous socket results into one signal per
 * operation, with time-outs. A started operation ends in a completion or an expiry handler; both
 * first claim the operation, and the one that loses returns silently. Reads and writes can share
 * one watch timer over a list of deadlines, while accepts and connects arm a timer of their own.
 * The timer handlers are bound to the transport's strand, so they don't overlap and take no lock.
 * Operations that a transport kind lacks are refused with an error.
 */
#include "Zyn/IO/YIoBase.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YIoBase";

// Never returns, which lets the refusing functions with a return type end without a return
// statement. The caller passes its own line and name so that the error points at the refused
// operation and not here.
[[noreturn]] void Refuse(unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_NOT_SUPPORTED, line,
                                s_file, function, YString());
}

// True when an operation ended because it was cancelled, which for a timer wait means that the
// time-out did not happen.
bool IsAborted(const boost::system::error_code& error)
{
    return error == boost::asio::error::operation_aborted;
}

Exception::YError Translate(const boost::system::error_code& error, const char* function,
                            const char* text)
{
    return Exception::TranslateYError(boost::system::system_error(error), 15, __LINE__, s_file,
                                      function, text);
}

Exception::YError TimeoutError(unsigned int line, const char* function, const YString& text)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_IO_TIMEOUT, line,
                                 s_file, function, text);
}

YString SizeText(const char* text, unsigned long size)
{
    YStream stream;
    stream << text << DisplaySize << static_cast<unsigned long long>(size);
    return YString(stream);
}
} // namespace

YIoBase::YIoBase(YService* service)
    : m_closed(false)
    , m_consumerThread(0)
    , m_strand(boost::asio::make_strand(service->GetTransportContext()))
    , m_service(service)
    , m_closing(false)
    , m_streamTimedOut(false)
    , m_watchTimer(GetIoContext())
    , m_watchArmed(false)
    , m_watchGeneration(0)
{
    // The current count drops again in the destructor; the other one is not lowered there, so it
    // keeps counting transports that are gone.
    Stats::Get(Stats::io_current).Increment();
    Stats::Get(Stats::io_count).Increment();
}

YIoBase::~YIoBase()
{
    Stats::Get(Stats::io_current).Decrement();
}

// This and the similar functions below are the defaults for operations that a transport kind does
// not support: they raise ZYNERR_NOT_SUPPORTED at once, so nothing is started and no completion
// signal follows.
void YIoBase::ReadAsync(unsigned long, const Time::YDuration&)
{
    Refuse(__LINE__, "ReadAsync");
}

void YIoBase::ReadSomeAsync(const HeapPtr&, unsigned long, unsigned long, const Time::YDuration&)
{
    Refuse(__LINE__, "ReadSomeAsync");
}

void YIoBase::ReadIntoAsync(const HeapPtr&, unsigned long, unsigned long, const Time::YDuration&)
{
    Refuse(__LINE__, "ReadIntoAsync");
}

void YIoBase::WriteAsync(const HeapPtr&, const Time::YDuration&)
{
    Refuse(__LINE__, "WriteAsync");
}

void YIoBase::Bind(const YString&)
{
    Refuse(__LINE__, "Bind");
}

void YIoBase::SetRemote(const YString&, bool)
{
    Refuse(__LINE__, "SetRemote");
}

YString YIoBase::GetSenderAddress() const
{
    Refuse(__LINE__, "GetSenderAddress");
}

YString YIoBase::GetRemoteAddress() const
{
    Refuse(__LINE__, "GetRemoteAddress");
}

void YIoBase::ConnectAsync(const YString&, const Time::YDuration&)
{
    Refuse(__LINE__, "ConnectAsync");
}

void YIoBase::AcceptAsync(const Time::YDuration&)
{
    Refuse(__LINE__, "AcceptAsync");
}

void YIoBase::Listen(const YString&)
{
    Refuse(__LINE__, "Listen");
}

void YIoBase::ReadAtAsync(unsigned long, unsigned long, const Time::YDuration&)
{
    Refuse(__LINE__, "ReadAtAsync");
}

void YIoBase::WriteAtAsync(Heap&&, unsigned long, const Time::YDuration&)
{
    Refuse(__LINE__, "WriteAtAsync");
}

YIoBase::Heap YIoBase::GetPeerCertificate()
{
    Refuse(__LINE__, "GetPeerCertificate");
}

// Does nothing by default instead of refusing, because the accept and connect paths below call it
// for whatever transport they serve.
void YIoBase::SetSocketOptions() {}

bool YIoBase::IsSsl() const
{
    return false;
}

// By default nothing is cancelled. An operation that timed out may then still finish later, but
// its completion finds the operation already claimed and reports nothing.
void YIoBase::CancelPendingOperations() {}

// Called when a transfer has timed out. The result tells whether the whole stream is over: true
// makes transfers that fail from then on report a time-out instead of their own error; the default
// leaves the stream in use.
bool YIoBase::EndAfterTimeout()
{
    CancelPendingOperations();
    return false;
}

Exception::YError YIoBase::StreamTimedOut(const char* function) const
{
    const Exception::YError failure =
        TimeoutError(__LINE__, function, "The stream was ended by a time-out");
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Transfer after a time-out " << failure);
    return failure;
}

// Emits the result of an accept. On failure newIo is still passed along, although its closure has
// already been requested, so a receiver must look at the error first.
void YIoBase::ReportAccept(const Ptr& newIo, const Exception::YError& error)
{
    m_acceptCompleted(newIo, error);
}

void YIoBase::AbortConnect()
{
    CancelPendingOperations();
}

// Works only while a shared pointer owns the transport; otherwise the Boost exception is turned
// into a YError. The cast is needed because a const object hands out a pointer to const.
YIoBase::Ptr YIoBase::GetThisPtr() const
{
    try
    {
        return boost::const_pointer_cast<YIoBase>(shared_from_this());
    }
    catch (const boost::bad_weak_ptr& e)
    {
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                    ZYNERR_UNEXPECTED_OS_ERROR, __LINE__, s_file, "GetThisPtr",
                                    YString(e.what()));
    }
}

// A zero time-out gives an empty pointer, and the helpers here read an empty operation as "no time
// limit": no timer is started and the completion counts as claimed.
YIoOperationPtr YIoBase::MakeOperation(const Time::YDuration& timeout)
{
    if (timeout.AsNanoseconds() == 0)
        return YIoOperationPtr();
    return boost::make_shared<YIoOperation>(GetIoContext(), timeout);
}

// Unlike MakeOperation, builds the operation without an I/O context: its deadline is kept by Watch
// in the shared list rather than by a timer of its own.
YIoOperationPtr YIoBase::MakeWatchedOperation(const Time::YDuration& timeout)
{
    if (timeout.AsNanoseconds() == 0)
        return YIoOperationPtr();
    return boost::make_shared<YIoOperation>(timeout);
}

// Registers a transfer's deadline, counted from this call. The size serves only the text of the
// time-out error. The list has no lock, so calls must not overlap with the strand's handlers.
void YIoBase::Watch(const YIoOperationPtr& op, unsigned long size, bool write)
{
    if (!op)
        return;
    Watched watched;
    watched.op = op;
    watched.deadline = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(op->GetTimeout().AsMicroseconds(false));
    watched.size = size;
    watched.write = write;
    m_watched.push_back(std::move(watched));
    ArmWatch();
}

// Leaves the timer running: it expires, finds nothing due and is armed again only if other
// deadlines remain. An operation that has already expired is no longer in the list, which is
// harmless.
void YIoBase::Unwatch(const YIoOperationPtr& op)
{
    if (!op)
        return;
    for (auto it = m_watched.begin(); it != m_watched.end(); ++it)
    {
        if (it->op == op)
        {
            m_watched.erase(it);
            return;
        }
    }
}

// Keeps one timer set for the earliest deadline. If it is armed for second 3 and a transfer due at
// second 5 arrives, it stays. If it is armed for second 5 and one due at second 3 arrives, it is
// set anew and the generation goes up.
void YIoBase::ArmWatch()
{
    if (m_watched.empty() || IsClosing())
        return;
    std::chrono::steady_clock::time_point earliest = m_watched.front().deadline;
    for (const Watched& watched : m_watched)
        earliest = std::min(earliest, watched.deadline);
    // A timer armed for no later than the earliest deadline stays: it looks
    // again when it expires.
    if (m_watchArmed && m_watchExpiry <= earliest)
        return;
    m_watchArmed = true;
    m_watchExpiry = earliest;
    // Setting the timer anew ends the earlier wait, whose handler still runs. Its older generation
    // tells WatchExpired to ignore it, which is why the handler needs no look at the error code.
    const unsigned long long generation = ++m_watchGeneration;
    // A weak pointer, so that an armed timer does not keep an otherwise released transport alive.
    const boost::weak_ptr<YIoBase> weak(shared_from_this());
    m_watchTimer.expires_at(earliest);
    m_watchTimer.async_wait(
        boost::asio::bind_executor(m_strand, [weak, generation](const ErrorCode&) {
            const Ptr self = weak.lock();
            if (self)
                self->WatchExpired(generation);
        }));
}

void YIoBase::WatchExpired(unsigned long long generation)
{
    if (generation != m_watchGeneration)
        return;
    m_watchArmed = false;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Due entries leave the list before anything is reported, because the signals may run
    // callbacks that start new transfers and so change m_watched during the loop.
    std::vector<Watched> due;
    for (auto it = m_watched.begin(); it != m_watched.end();)
    {
        if (it->deadline <= now)
        {
            due.push_back(std::move(*it));
            it = m_watched.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // Armed for the remaining deadlines before the reports, so those stay watched whatever the
    // callbacks do.
    ArmWatch();
    if (due.empty())
        return;
    // Keeps the transport alive until the last due transfer is reported, even if a callback drops
    // the other owners.
    const Ptr self = GetThisPtr();
    for (const Watched& watched : due)
    {
        if (watched.write)
            WriteTimeoutBootstrap(self, ErrorCode(), watched.size, watched.op);
        else
            ReadTimeoutBootstrap(self, ErrorCode(), watched.size, watched.op);
    }
}

// Raising the generation also disarms a handler that is already queued and that cancel can no
// longer reach. The entries stay in the list, and a later Watch arms the timer again unless the
// transport is closing.
void YIoBase::StopTimeoutWatch()
{
    ++m_watchGeneration;
    m_watchArmed = false;
    boost::system::error_code ignored;
    m_watchTimer.cancel(ignored);
}

// The handler holds both the transport and the operation, since the operation owns the timer being
// waited on. Cancelling that timer runs the handler with the aborted error, which ClaimExpiry
// turns away.
void YIoBase::StartConnectTimer(const Ptr& self, const YIoOperationPtr& op, const YString& address)
{
    if (!op)
        return;
    op->GetTimer().async_wait(
        boost::asio::bind_executor(m_strand, [this, self, op, address](const ErrorCode& error) {
            ConnectTimeoutBootstrap(self, error, address, op);
        }));
}

void YIoBase::StartAcceptTimer(const Ptr& self, const YIoOperationPtr& op, const Ptr& newIo)
{
    if (!op)
        return;
    op->GetTimer().async_wait(
        boost::asio::bind_executor(m_strand, [this, self, op, newIo](const ErrorCode& error) {
            AcceptTimeoutBootstrap(self, error, newIo, op);
        }));
}

// The time-out starts here, once the accept has a result, and not when the accept was requested.
// With 60 seconds, a listener may wait for hours without expiring.
void YIoBase::AcceptCompleted(const Ptr& self, const ErrorCode& error, const Ptr& newIo,
                              const Time::YDuration& timeout)
{
    YIoOperationPtr op;
    try
    {
        op = MakeOperation(timeout);
    }
    catch (const Exception::YError& failure)
    {
        // Without an operation the connection can't be tracked, so it is given up and the
        // listener's consumer gets the failure as its one result.
        GetParent()->RequestIoClosure(newIo);
        ReportAccept(newIo, failure);
        return;
    }
    StartAcceptTimer(self, op, newIo);
    AcceptAsyncBootstrap(self, error, newIo, op);
}

// An empty heap yields an empty asio buffer without asking the heap for its data pointer.
boost::asio::mutable_buffer YIoBase::AsioBuffer(Heap& data)
{
    if (data.Size() == 0)
        return boost::asio::mutable_buffer();
    return boost::asio::buffer(static_cast<unsigned char*>(data), data.Size());
}

void YIoBase::RequireData(const HeapPtr& data, const char* condition, unsigned int line,
                          const char* file, const char* function) const
{
    if (!data || data->Size() == 0)
        throw MakeAssertionError(*this, condition, "", line, file, function);
}

void YIoBase::RequireRange(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const char* file, const char* function) const
{
    // Compares by subtraction because offset + size could wrap around for huge values. The earlier
    // test of offset keeps the subtraction from going below zero. For a heap of 100 bytes and
    // offset 60, size 40 passes and 41 is refused.
    if (!data || size == 0 || offset > data->Size() || size > data->Size() - offset)
        throw MakeAssertionError(*this, "(size && offset + size <= data->Size())", "", __LINE__,
                                 file, function);
}

// Finish lets one side win: true means that the completion may report, false that the time-out has
// already done so.
bool YIoBase::ClaimCompletion(const YIoOperationPtr& op)
{
    if (!op)
        return true;
    op->CancelTimer();
    return op->Finish();
}

// The counterpart of ClaimCompletion for timers. A cancelled wait is turned away before Finish is
// called, so it can't take the operation from the completion that cancelled it.
bool YIoBase::ClaimExpiry(const ErrorCode& error, const YIoOperationPtr& op)
{
    if (IsAborted(error))
        return false;
    return !op || op->Finish();
}

Exception::YError YIoBase::TransferFailure(const ErrorCode& error, const char* function,
                                           const char* info, const char* logText) const
{
    const Exception::YError failure = Translate(error, function, info);
    ZYN_LOG(6, Log::GetLogPrefix(*this), logText << failure);
    return failure;
}

void YIoBase::ReadAsyncBootstrap(Ptr, const ErrorCode& error, unsigned long bytes, HeapPtr data,
                                 YIoOperationPtr op)
{
    // The claim comes before the test for closing, so the operation is finished even when its
    // result is dropped. An abort during closing is silent; an abort at any other time is reported
    // as a failure.
    Unwatch(op);
    if (!ClaimCompletion(op) || (IsAborted(error) && IsClosing()))
        return;
    if (error)
    {
        // The byte count goes along with the error, so the receiver can use what arrived before
        // the failure. After a time-out that ended the stream, the error says so instead of naming
        // the resulting socket error.
        m_readCompleted(*data, bytes,
                        m_streamTimedOut ? StreamTimedOut("ReadAsyncBootstrap")
                                         : TransferFailure(error, "ReadAsyncBootstrap",
                                                           "Read failure", "Failed to read "));
        return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Successfully read " << DisplaySize << static_cast<unsigned long long>(bytes));
    m_readCompleted(*data, bytes, Exception::YError());
}

void YIoBase::WriteAsyncBootstrap(Ptr, const ErrorCode& error, unsigned long bytes, HeapPtr data,
                                  YIoOperationPtr op)
{
    Unwatch(op);
    if (!ClaimCompletion(op) || (IsAborted(error) && IsClosing()))
        return;
    if (error)
    {
        m_writeCompleted(*data, bytes,
                         m_streamTimedOut ? StreamTimedOut("WriteAsyncBootstrap")
                                          : TransferFailure(error, "WriteAsyncBootstrap",
                                                            "Write failure", "Failed to write "));
        return;
    }
    // A write of a 100-byte buffer that reports 60 bytes without an error ends here.
    if (bytes == 0 || bytes != data->Size())
    {
        // A transport broke the whole-buffer rule: the consumer still gets
        // its one result, as the assertion error.
        const Exception::YError failure = MakeAssertionError(
            *this, "(size && size == data->Size())", "", __LINE__, s_file, "WriteAsyncBootstrap");
        m_writeCompleted(*data, bytes, failure);
        return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Successfully wrote " << DisplaySize << static_cast<unsigned long long>(bytes));
    m_writeCompleted(*data, bytes, Exception::YError());
}

void YIoBase::ReadTimeoutBootstrap(Ptr, const ErrorCode& error, unsigned long size,
                                   YIoOperationPtr op)
{
    // Claimed before EndAfterTimeout, which may cancel the read: the aborted completion that
    // follows then loses the claim, and the consumer doesn't get a second result.
    if (!ClaimExpiry(error, op))
        return;
    if (EndAfterTimeout())
        m_streamTimedOut = true;
    const Exception::YError failure = TimeoutError(
        __LINE__, "ReadTimeoutBootstrap", SizeText("Timed out reading data of size ", size));
    // The receiver gets an empty heap and a count of 0, not the buffer that was handed in for the
    // read.
    Heap empty;
    m_readCompleted(empty, 0, failure);
}

void YIoBase::WriteTimeoutBootstrap(Ptr, const ErrorCode& error, unsigned long size,
                                    YIoOperationPtr op)
{
    if (!ClaimExpiry(error, op))
        return;
    if (EndAfterTimeout())
        m_streamTimedOut = true;
    const Exception::YError failure =
        TimeoutError(__LINE__, "WriteTimeoutBootstrap", SizeText("Timed out writing data ", size));
    Heap empty;
    m_writeCompleted(empty, 0, failure);
}

void YIoBase::AcceptAsyncBootstrap(Ptr, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    if (op)
    {
        ZYN_LOG(510, Log::GetLogPrefix(*this),
                s_file << ":" << __LINE__ << ":AcceptAsyncBootstrap"
                       << " Cancelling deadline timer for accept");
        op->CancelTimer();
        // The time-out came first: it has already reported and asked for the connection's closure.
        if (!op->Finish())
            return;
    }
    if (error)
    {
        const Exception::YError failure =
            Translate(error, "AcceptAsyncBootstrap", "Failed to accept");
        ZYN_LOG(510, Log::GetLogPrefix(*this),
                s_file << ":" << __LINE__ << ":AcceptAsyncBootstrap"
                       << " error for accept calling AcceptCompleted: "
                       << YString(error.message()));
        // Nobody gets the failed connection: the service lets it go now.
        if (newIo)
            GetParent()->RequestIoClosure(newIo);
        ReportAccept(newIo, failure);
        return;
    }
    if (newIo)
        newIo->SetAcceptedSocketOptions();
    ReportAccept(newIo, Exception::YError());
}

// Swallows a YError, unlike the connect path, where failing options fail the whole connect.
void YIoBase::SetAcceptedSocketOptions()
{
    // The accepted connection's own socket, not the listener's. A peer that
    // already left makes the options fail; its first transfer reports that,
    // and the listener goes on as for any other connection.
    try
    {
        SetSocketOptions();
    }
    catch (const Exception::YError& failure)
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this), "Accepted socket without its options " << failure);
    }
}

void YIoBase::AcceptTimeoutBootstrap(Ptr, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    if (!ClaimExpiry(error, op))
        return;
    ZYN_LOG(510, Log::GetLogPrefix(*this),
            s_file << ":" << __LINE__ << ":AcceptTimeoutBootstrap"
                   << " Accept timeout expired ");
    // Only this connection ends; the listener keeps accepting.
    if (newIo)
        GetParent()->RequestIoClosure(newIo);
    const Exception::YError failure =
        TimeoutError(__LINE__, "AcceptTimeoutBootstrap", "Timed out on accept()");
    ReportAccept(newIo, failure);
}

// Reports success only after the socket options are set. An aborted connect is reported as a
// failure without regard to closing, unlike an aborted read or write.
void YIoBase::ConnectAsyncBootstrap(Ptr, const ErrorCode& error, YIoOperationPtr op)
{
    if (!ClaimCompletion(op))
        return;
    if (error)
    {
        const Exception::YError failure =
            Translate(error, "ConnectAsyncBootstrap", "Failed to connect");
        ZYN_LOG(6, Log::GetLogPrefix(*this), "Failed to connect " << failure);
        m_connectCompleted(failure);
        return;
    }
    try
    {
        SetSocketOptions();
    }
    catch (const Exception::YError& failure)
    {
        m_connectCompleted(failure);
        return;
    }
    m_connectCompleted(Exception::YError());
}

void YIoBase::ConnectTimeoutBootstrap(Ptr, const ErrorCode& error, YString address,
                                      YIoOperationPtr op)
{
    if (!ClaimExpiry(error, op))
        return;
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Connect timeout expired ");
    // Runs after the claim, so a completion caused by the abort stays silent and the time-out is
    // the one result.
    AbortConnect();
    YString text("Timed out connecting to address ");
    text.append(address);
    m_connectCompleted(TimeoutError(__LINE__, "ConnectTimeoutBootstrap", text));
}
} // namespace IO
} // namespace Zyn
