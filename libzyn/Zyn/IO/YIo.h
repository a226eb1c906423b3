#pragma once

#include <atomic>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YIoBase.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace IO
{
class YService;

// The handle through which one consumer uses one transport: turns the
// transport's completion signals into one-shot callbacks (one pending read,
// write, accept and connect each), wraps accepted connections in new
// handles, and closes by handing the transport to the service's closer.
// Holds the transport weakly. Callbacks run on the service's threads, inside
// the completion, with no lock held; a YError they throw is dropped. Always
// owned by a boost::shared_ptr.
class YIo : public boost::enable_shared_from_this<YIo>
{
public:
    typedef Memory::YHeap<unsigned char> Heap;
    typedef boost::function<void(boost::shared_ptr<YIo>, Heap&, unsigned long,
                                 const Exception::YError&)>
        TransferCallback;
    typedef boost::function<void(boost::shared_ptr<YIo> listener, boost::shared_ptr<YIo> accepted,
                                 const Exception::YError&)>
        AcceptCallback;
    typedef boost::function<void(boost::shared_ptr<YIo>, const Exception::YError&)> ConnectCallback;

    // Exclusive use of the transport by the calling thread for the scope's
    // life. Raises YError 22 while the service deinitializes, 105 when the
    // handle or its transport is closed or gone, 68 when the waiting thread
    // is cancelled. Waits on the service's condition while another thread
    // holds the transport; a thread that already holds it enters again.
    class ConsumerScope
    {
    public:
        explicit ConsumerScope(YIo* io);
        virtual ~ConsumerScope();

        ConsumerScope(const ConsumerScope&) = delete;
        ConsumerScope& operator=(const ConsumerScope&) = delete;

        const boost::shared_ptr<YIoBase>& GetIo() const { return m_io; }
        // Gives the transport up now.
        void Release();

    private:
        YIo* m_parent;
        boost::shared_ptr<YIoBase> m_io;
        bool m_owner;
    };

    // Connects to the transport's signals; raises as ConsumerScope.
    YIo(YService* service, boost::shared_ptr<YIoBase> io);
    // Close(true), errors swallowed.
    virtual ~YIo();

    YIo(const YIo&) = delete;
    YIo& operator=(const YIo&) = delete;

    // Starts a read of exactly size bytes (datagram and descriptor transports:
    // at most size); callback gets the result once. YError 17 while a read is
    // pending; scope failures as ConsumerScope. A zero timeout is none.
    void ReadAsync(unsigned long size, TransferCallback callback, const Time::YDuration& timeout);
    // Starts a read of what has arrived, at least one and at most size bytes,
    // into buffer from offset on; the callback gets buffer and the count.
    // Stream and descriptor transports only (others raise YError 86); a range
    // outside buffer is YError 17; as ReadAsync otherwise.
    void ReadSomeAsync(const boost::shared_ptr<Heap>& buffer, unsigned long offset,
                       unsigned long size, TransferCallback callback,
                       const Time::YDuration& timeout);
    // Starts a read of exactly size bytes into buffer from offset on; the
    // callback gets buffer and the count. At the end of data it gets the
    // bytes that arrived and the end-of-file error. Stream and descriptor
    // transports only (others raise YError 86); a range outside buffer is
    // YError 17; as ReadAsync otherwise.
    void ReadIntoAsync(const boost::shared_ptr<Heap>& buffer, unsigned long offset,
                       unsigned long size, TransferCallback callback,
                       const Time::YDuration& timeout);
    // Starts a write of the whole buffer; as ReadAsync.
    void WriteAsync(const boost::shared_ptr<Heap>& data, TransferCallback callback,
                    const Time::YDuration& timeout);
    // Starts one accept on a listening transport; the callback gets a new
    // handle for the connection, or an empty one and the error. The time-out
    // bounds what follows the connection (the TLS handshake).
    void AcceptAsync(AcceptCallback callback, const Time::YDuration& timeout);
    // The listener's accept: AcceptAsync with the accept time-out (60 seconds,
    // kAcceptTimeoutSeconds), logged. A time-out reaches the callback as
    // YError 103 with an empty connection; the callback may start the next
    // accept. YError 17 "Cannot layer accept connect while another is
    // pending" while an accept is pending, which stays pending.
    void AcceptAsync(AcceptCallback callback);
    static const unsigned int kAcceptTimeoutSeconds = 60;
    // Test hook: the time-out that AcceptAsync(callback) uses from now on, in
    // place of kAcceptTimeoutSeconds; returns the one used before.
    static Time::YDuration SetAcceptTimeoutForTesting(const Time::YDuration& timeout);
    // Starts a connect (with the TLS handshake on a TLS transport).
    void ConnectAsync(const YString& address, ConnectCallback callback,
                      const Time::YDuration& timeout);
    // Synchronous operations of the transport, inside a scope.
    void Listen(const YString& address);
    void SetSocketOptions();
    bool IsSsl();
    Heap GetPeerCertificate();
    YString GetRemoteAddress();
    YString GetSenderAddress();
    void Bind(const YString& address);
    void SetRemote(const YString& address, bool flag);

    // After Close: waits, polling every 10 ms, until the service's closer has
    // released the transport or marked it closed. YError 95 when Close was
    // not called on this handle, 68 when the calling thread is cancelled.
    void JoinOnClose();

    // True when a scope can be opened now.
    bool IsOpen();
    // Hands the transport to the service's closer; with disconnect, also
    // cuts the slots so no completion reaches the handle any more. An already
    // closed handle is no error; other failures are raised after the cut.
    void Close(bool disconnect);
    // The shared pointer owning the handle; YError 111 when none is left.
    boost::shared_ptr<YIo> GetThisPtr() const;
    YService* GetParent() const { return m_service; }

    // Emitted by OnClosed when the handle is closed.
    Signal::YSignal<void()> m_closedSignal;

protected:
    virtual void OnClosed();
    virtual void OnReadCompleted(Heap& buffer, unsigned long bytes, const Exception::YError& error);
    virtual void OnWriteCompleted(Heap& buffer, unsigned long bytes,
                                  const Exception::YError& error);
    virtual void OnAcceptCompleted(boost::shared_ptr<YIoBase> accepted,
                                   const Exception::YError& error);
    virtual void OnConnectCompleted(const Exception::YError& error);

private:
    void ConnectSignals();
    // Takes the stored callback out under a scope; empty when the scope
    // cannot be opened.
    template <typename F>
    F TakeCallback(F& member, const char* text, boost::shared_ptr<YIo>& self);
    // Under a scope: refuses (YError 17 on condition) while member is set,
    // stores callback and calls start with the transport; a failing start
    // empties member again.
    template <typename F, typename Start>
    void StartOperation(F& member, F callback, const char* condition, const char* message,
                        unsigned int line, const char* function, Start start);

    YService* m_service;
    AcceptCallback m_acceptCallback;
    TransferCallback m_writeCallback;
    TransferCallback m_readCallback;
    ConnectCallback m_connectCallback;
    std::vector<boost::shared_ptr<Signal::YConnection>> m_connections;
    boost::weak_ptr<YIoBase> m_io;
    std::atomic<bool> m_isClosed;
};
} // namespace IO

namespace Log
{
// "-" and the handle's address in hexadecimal.
template <>
YString GetLogPostfix<IO::YIo>(const IO::YIo& io);
} // namespace Log
} // namespace Zyn
