#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YIoOperation.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace IO
{
class YService;

// The abstract base of every transport of an I/O service: one socket,
// listener or descriptor whose operations complete on the service's threads.
// Operations only start work; results arrive through the four completion
// signals, fired from the ...Bootstrap handlers on the transport's strand.
// Every operation reports exactly once: a time-out ends its operation (the
// transport's pending socket work is cancelled; a stream transport's
// connection is closed) and a late completion is dropped. After a read or
// write time-out of a stream, the other direction's operations report the
// same code 103 ZYNERR_IO_TIMEOUT, never a transfer failure. Always owned
// by a boost::shared_ptr made by the service.
class YIoBase : public boost::enable_shared_from_this<YIoBase>
{
public:
    typedef boost::shared_ptr<YIoBase> Ptr;
    typedef Memory::YHeap<unsigned char> Heap;
    typedef boost::shared_ptr<Heap> HeapPtr;
    typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;
    typedef boost::system::error_code ErrorCode;

    // Raises YError 22 when the service is not running (nothing is counted).
    explicit YIoBase(YService* service);
    virtual ~YIoBase();

    YIoBase(const YIoBase&) = delete;
    YIoBase& operator=(const YIoBase&) = delete;

    // Consumer side. Unless a transport overrides them they raise YError 86
    // ZYNERR_NOT_SUPPORTED (log type 510) named after the operation.
    virtual void ReadAsync(unsigned long size, const Time::YDuration& timeout);
    // Reads at least one and at most size bytes (what has arrived) into data
    // from offset on, and reports data and the count through m_readCompleted:
    // a consumer that keeps its own buffer reads into it without a new one
    // per read. YError 17 for a range outside data or an empty one.
    virtual void ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                               const Time::YDuration& timeout);
    // Reads exactly size bytes into data from offset on, and reports data and
    // the count through m_readCompleted: a consumer that knows how much is
    // coming reads it straight into the buffer that keeps it. The end of data
    // first reports the bytes that did arrive with the end-of-file error.
    // YError 17 for a range outside data or an empty one.
    virtual void ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                               const Time::YDuration& timeout);
    virtual void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout);
    virtual void Bind(const YString& address);
    virtual void SetRemote(const YString& address, bool flag);
    virtual YString GetSenderAddress() const;
    virtual YString GetRemoteAddress() const;
    virtual void ConnectAsync(const YString& address, const Time::YDuration& timeout);
    virtual void AcceptAsync(const Time::YDuration& timeout);
    virtual void Listen(const YString& address);
    virtual void ReadAtAsync(unsigned long offset, unsigned long size,
                             const Time::YDuration& timeout);
    virtual void WriteAtAsync(Heap&& data, unsigned long offset, const Time::YDuration& timeout);

    // Transport side: completion and time-out handlers, run on the strand.
    // op is null for an operation without time-out.
    virtual void AcceptAsyncBootstrap(Ptr self, const ErrorCode& error, Ptr newIo,
                                      YIoOperationPtr op);
    virtual void AcceptTimeoutBootstrap(Ptr self, const ErrorCode& error, Ptr newIo,
                                        YIoOperationPtr op);
    virtual void ConnectAsyncBootstrap(Ptr self, const ErrorCode& error, YIoOperationPtr op);
    virtual void ConnectTimeoutBootstrap(Ptr self, const ErrorCode& error, YString address,
                                         YIoOperationPtr op);
    virtual void WriteAsyncBootstrap(Ptr self, const ErrorCode& error, unsigned long bytes,
                                     HeapPtr data, YIoOperationPtr op);
    virtual void ReadAsyncBootstrap(Ptr self, const ErrorCode& error, unsigned long bytes,
                                    HeapPtr data, YIoOperationPtr op);
    virtual void ReadTimeoutBootstrap(Ptr self, const ErrorCode& error, unsigned long size,
                                      YIoOperationPtr op);
    virtual void WriteTimeoutBootstrap(Ptr self, const ErrorCode& error, unsigned long size,
                                       YIoOperationPtr op);

    // Per-connection socket options; nothing here.
    virtual void SetSocketOptions();
    // SetSocketOptions on a connection just accepted, its failure logged:
    // the accept itself stands.
    void SetAcceptedSocketOptions();
    virtual bool IsSsl() const;
    // The PEM text of the peer's certificate; YError 86 here.
    virtual Heap GetPeerCertificate();
    // Closes everything the transport holds. Runs on the strand (the
    // service's closer) or, on a transport nobody else uses, on any thread.
    virtual void Close() = 0;
    // Stops the time-out watch of reads and writes; their operations end
    // with the close. Runs on the strand (the service's closer).
    void StopTimeoutWatch();

    // The owning shared pointer; YError 111 when none is left.
    Ptr GetThisPtr() const;
    YService* GetParent() const { return m_service; }
    Strand& GetStrand() { return m_strand; }
    // The io_context the transport runs on (its strand's, its sockets' and
    // timers').
    boost::asio::io_context& GetIoContext() { return m_strand.get_inner_executor().context(); }

    // Results: the buffer and the error are lent to the slots.
    Signal::YSignal<void(Heap&, unsigned long, const Exception::YError&)> m_readCompleted;
    Signal::YSignal<void(Heap&, unsigned long, const Exception::YError&)> m_writeCompleted;
    Signal::YSignal<void(Ptr, const Exception::YError&)> m_acceptCompleted;
    Signal::YSignal<void(const Exception::YError&)> m_connectCompleted;
    // Set by the service's closer once Close has run; never reset.
    std::atomic<bool> m_closed;
    // The consumer thread holding the transport, 0 when free (YIo's scope).
    std::atomic<unsigned long long> m_consumerThread;

protected:
    // Called on the strand when a read or write time-out has reported: ends
    // the transport's pending socket work. Nothing here.
    virtual void CancelPendingOperations();
    // Called on the strand when a read or write time-out reports, before it
    // does. CancelPendingOperations here; a stream transport closes its
    // connection, and returns true: its later transfer failures then report
    // the time-out.
    virtual bool EndAfterTimeout();
    // Called on the strand when a connect time-out has reported: ends the
    // connection attempt. CancelPendingOperations here.
    virtual void AbortConnect();

    // Hands one accept result to the consumer: fires m_acceptCompleted here.
    // Runs on the strand.
    virtual void ReportAccept(const Ptr& newIo, const Exception::YError& error);

    // Close implementations call this first: cancellations that follow are
    // the close's own and their completions report nothing.
    void MarkClosing() { m_closing.store(true); }
    bool IsClosing() const { return m_closing.load(); }

    // A new operation with its timer for a non-zero time-out; null for zero.
    YIoOperationPtr MakeOperation(const Time::YDuration& timeout);
    // Start the time-out waits of op (nothing for a null op), on the strand.
    // Reads and writes have none of their own: they share one watch timer
    // per transport, armed for the earliest deadline and re-armed only when
    // it expires, so an operation that completes in time costs no timer.
    void StartConnectTimer(const Ptr& self, const YIoOperationPtr& op, const YString& address);
    void StartAcceptTimer(const Ptr& self, const YIoOperationPtr& op, const Ptr& newIo);

    // On the strand, before a transfer starts: once a time-out has ended the
    // stream, the transfer is not handed to the socket (whose readiness
    // events may already have been consumed) but completes at once, through
    // the strand, with the time-out's error. True when it did so.
    template <typename Completion>
    bool FailIfTimedOut(Completion completion)
    {
        if (!m_streamTimedOut)
            return false;
        boost::asio::post(m_strand, [completion]() mutable {
            completion(ErrorCode(boost::asio::error::shut_down), 0);
        });
        return true;
    }

    // Completion handlers for socket operations, bound to the strand.
    auto ReadCompletion(const Ptr& self, const HeapPtr& data, const YIoOperationPtr& op)
    {
        return boost::asio::bind_executor(
            m_strand, [this, self, data, op](const ErrorCode& error, std::size_t bytes) {
                ReadAsyncBootstrap(self, error, static_cast<unsigned long>(bytes), data, op);
            });
    }
    auto WriteCompletion(const Ptr& self, const HeapPtr& data, const YIoOperationPtr& op)
    {
        return boost::asio::bind_executor(
            m_strand, [this, self, data, op](const ErrorCode& error, std::size_t bytes) {
                WriteAsyncBootstrap(self, error, static_cast<unsigned long>(bytes), data, op);
            });
    }
    auto ConnectCompletion(const Ptr& self, const YIoOperationPtr& op)
    {
        return boost::asio::bind_executor(m_strand, [this, self, op](const ErrorCode& error) {
            ConnectAsyncBootstrap(self, error, op);
        });
    }

    // Starts a transfer into a new buffer of size bytes: arms the time-out
    // and runs start(buffer, handler) on the strand; the handler reports
    // through ReadAsyncBootstrap. The buffer is not zeroed first: the
    // consumer reads the count reported, which the transfer has written.
    template <typename Start>
    void StartRead(unsigned long size, const Time::YDuration& timeout, Start start)
    {
        const Ptr self = GetThisPtr();
        const HeapPtr data = boost::make_shared<Heap>();
        data->ResizeForOverwrite(size);
        const YIoOperationPtr op = MakeWatchedOperation(timeout);
        boost::asio::dispatch(m_strand, [this, self, data, op, start, size]() {
            if (FailIfTimedOut(ReadCompletion(self, data, op)))
                return;
            Watch(op, size, false);
            start(AsioBuffer(*data), ReadCompletion(self, data, op));
        });
    }
    // Starts a transfer into size bytes of data from offset on (checked by
    // the caller); as StartRead otherwise.
    template <typename Start>
    void StartReadInto(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout, Start start)
    {
        const Ptr self = GetThisPtr();
        const YIoOperationPtr op = MakeWatchedOperation(timeout);
        boost::asio::dispatch(m_strand, [this, self, data, op, start, offset, size]() {
            if (FailIfTimedOut(ReadCompletion(self, data, op)))
                return;
            Watch(op, size, false);
            start(boost::asio::buffer(static_cast<unsigned char*>(*data) + offset, size),
                  ReadCompletion(self, data, op));
        });
    }
    // Raises YError 17 unless [offset, offset + size) is a non-empty range of
    // data.
    void RequireRange(const HeapPtr& data, unsigned long offset, unsigned long size,
                      const char* file, const char* function) const;
    // The same for sending data; reports through WriteAsyncBootstrap.
    template <typename Start>
    void StartWrite(const HeapPtr& data, const Time::YDuration& timeout, Start start)
    {
        const Ptr self = GetThisPtr();
        const YIoOperationPtr op = MakeWatchedOperation(timeout);
        boost::asio::dispatch(m_strand, [this, self, data, op, start]() {
            if (FailIfTimedOut(WriteCompletion(self, data, op)))
                return;
            Watch(op, static_cast<unsigned long>(data->Size()), true);
            start(AsioBuffer(*data), WriteCompletion(self, data, op));
        });
    }
    // Raises YError 17 (the assertion on condition) for a missing or empty
    // buffer.
    void RequireData(const HeapPtr& data, const char* condition, unsigned int line,
                     const char* file, const char* function) const;

    // Starts one accept on acceptor into socket (newIo's) on the strand; the
    // accept's time-out runs from the connection (AcceptCompleted).
    template <typename Acceptor, typename Socket>
    void StartAccept(const Ptr& self, Acceptor& acceptor, Socket& socket, const Ptr& newIo,
                     const Time::YDuration& timeout)
    {
        boost::asio::dispatch(m_strand, [this, self, &acceptor, &socket, newIo, timeout]() {
            acceptor.async_accept(
                socket, boost::asio::bind_executor(
                            m_strand, [this, self, newIo, timeout](const ErrorCode& error) {
                                AcceptCompleted(self, error, newIo, timeout);
                            }));
        });
    }
    // Arms the accept's timer and hands the result to AcceptAsyncBootstrap.
    void AcceptCompleted(const Ptr& self, const ErrorCode& error, const Ptr& newIo,
                         const Time::YDuration& timeout);

    // The whole buffer as an asio buffer (an empty one for an empty heap).
    static boost::asio::mutable_buffer AsioBuffer(Heap& data);

    Strand m_strand;

private:
    // The completion's claim on its operation: cancels the timer; false when
    // the time-out has already reported.
    static bool ClaimCompletion(const YIoOperationPtr& op);
    // The expired timer's claim: false for a cancelled wait or an operation
    // that has already reported.
    static bool ClaimExpiry(const ErrorCode& error, const YIoOperationPtr& op);
    // A read or write operation whose time-out the watch keeps; null for
    // zero.
    YIoOperationPtr MakeWatchedOperation(const Time::YDuration& timeout);
    // Enters a started read or write in the watch. Strand.
    void Watch(const YIoOperationPtr& op, unsigned long size, bool write);
    // Takes a completed operation out of the watch. Strand.
    void Unwatch(const YIoOperationPtr& op);
    // Arms the watch timer for the earliest deadline when that is before
    // the time it is armed for. Strand.
    void ArmWatch();
    // The watch timer expired: reports the operations past their deadline
    // and arms it again for the rest. Strand.
    void WatchExpired(unsigned long long generation);
    // Translates and logs a failed transfer.
    Exception::YError TransferFailure(const ErrorCode& error, const char* function,
                                      const char* info, const char* logText) const;

    // The failure reported by a transfer on a stream whose time-out ended
    // it: the time-out's code. Strand.
    Exception::YError StreamTimedOut(const char* function) const;

    YService* m_service;
    std::atomic<bool> m_closing;
    // Set on the strand when a time-out has ended the stream.
    bool m_streamTimedOut;

    // The read and write operations with a time-out, on the strand.
    struct Watched
    {
        YIoOperationPtr op;
        std::chrono::steady_clock::time_point deadline;
        unsigned long size;
        bool write;
    };
    std::vector<Watched> m_watched;
    boost::asio::steady_timer m_watchTimer;
    // While armed: the time the watch timer expires at.
    bool m_watchArmed;
    std::chrono::steady_clock::time_point m_watchExpiry;
    // Tells a wait that was replaced from the current one.
    unsigned long long m_watchGeneration;
};

// Logs "Assertion failed for <condition>; <message>" (log type 510) with the
// object's prefix, calls the debugger hook and returns YError 17 (log type
// 510) for the caller to throw or report.
template <typename T>
Exception::YError MakeAssertionError(const T& object, const char* condition, const char* message,
                                     unsigned int line, const char* file, const char* function);
} // namespace IO
} // namespace Zyn

#include "Zyn/IO/YIoBaseAssert.h"
