/*
 * Wraps a transport in a handle that delivers each completion to the callback given when the
 * operation began. An operation claims the transport for its thread through a ConsumerScope,
 * stores the callback in the slot of its kind and starts the transport. The matching completion
 * signal later empties that slot and runs the callback outside the claim. The handle holds the
 * transport weakly and must itself be owned by a boost::shared_ptr, because callbacks receive a
 * shared pointer to it. Close asks the service for the closure, and JoinOnClose waits until it has
 * happened.
 */
#include "Zyn/IO/YIo.h"

#include <sstream>

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YIo";

// The caller passes its own line, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void RaiseScope(unsigned int code, unsigned int line)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, code, line, s_file,
                                "ConsumerScope", YString());
}

// A consumer waiting for the transport looks at its cancellation this often.
const unsigned long long s_cancelCheckMs = 100;
} // namespace

// Claims the transport for the calling thread, first without a lock and then by waiting under the
// service's mutex. It raises when the service is shutting down or when the handle or transport is
// closed. A raise comes before a claim is made, so nothing has to be released.
YIo::ConsumerScope::ConsumerScope(YIo* io)
    : m_parent(io)
    , m_owner(false)
{
    YService* service = io->GetParent();
    const unsigned long long me = Thread::GetThreadId();
    {
        // The common case takes no lock: a free transport is claimed at once.
        if (service->IsDeinitializing())
            RaiseScope(ZYNERR_NOT_INITIALIZED, __LINE__);
        // Two flags matter: this one belongs to the handle and is set by Close, while m_closed
        // below belongs to the transport.
        if (io->m_isClosed.load())
            RaiseScope(ZYNERR_IO_CLOSED, __LINE__);
        boost::shared_ptr<YIoBase> transport = io->m_io.lock();
        if (!transport || transport->m_closed.load())
            RaiseScope(ZYNERR_IO_CLOSED, __LINE__);
        // 0 stands for a free transport. When the exchange fails it writes the current owner into
        // holder, so the comparison with me below needs no second read.
        unsigned long long holder = 0;
        if (transport->m_consumerThread.compare_exchange_strong(holder, me))
        {
            m_io = std::move(transport);
            m_owner = true;
            return;
        }
        // The thread already holds the claim in an outer scope. m_owner stays false, so ending
        // this inner scope does not free the transport early.
        if (holder == me)
        {
            m_io = std::move(transport);
            return;
        }
    }
    Thread::YMutex::YLock lock = service->GetMutex().Lock();
    // Counted before the claim is tried again: a scope ending from now on
    // wakes this one.
    ++service->GetConsumerWaiters();
    // Lowers the count on a return as well as on a raise. Being declared after the lock, it runs
    // while the mutex is still held.
    Util::YScope counted([service]() { --service->GetConsumerWaiters(); });
    for (;;)
    {
        // The checks are repeated on each turn, because the service, handle or transport may have
        // been closed during the wait.
        if (service->IsDeinitializing())
            RaiseScope(ZYNERR_NOT_INITIALIZED, __LINE__);
        if (io->m_isClosed.load())
            RaiseScope(ZYNERR_IO_CLOSED, __LINE__);
        boost::shared_ptr<YIoBase> transport = io->m_io.lock();
        if (!transport || transport->m_closed.load())
            RaiseScope(ZYNERR_IO_CLOSED, __LINE__);
        unsigned long long holder = 0;
        if (transport->m_consumerThread.compare_exchange_strong(holder, me))
        {
            m_io = transport;
            m_owner = true;
            return;
        }
        if (holder == me)
        {
            // Re-entered on the thread that holds it: the outer scope releases.
            m_io = transport;
            return;
        }
        // The strong reference is given up before sleeping, so a waiting thread does not keep the
        // transport alive; the next turn locks it again.
        transport.reset();
        service->GetConsumerCondition().Wait(
            lock, Time::YDuration(Time::PRECISION_MILLISECOND, s_cancelCheckMs));
        Thread::TerminateCheck();
    }
}

YIo::ConsumerScope::~ConsumerScope()
{
    Release();
}

void YIo::ConsumerScope::Release()
{
    // Makes a second call harmless, such as the destructor after an explicit Release.
    if (!m_io)
        return;
    if (m_owner)
    {
        YService* service = m_parent->GetParent();
        // The claim is cleared before the waiters are counted, while a waiter counts itself before
        // trying again. Whichever comes first, either the waiter finds the transport free or this
        // thread sees a count other than 0 and wakes it.
        m_io->m_consumerThread.exchange(0);
        if (service->GetConsumerWaiters().load() != 0)
        {
            // A waiter holds this mutex from its failed claim until it sleeps, so the broadcast
            // cannot fall into that gap and be lost.
            Thread::YMutex::YLock lock = service->GetMutex().Lock();
            service->GetConsumerCondition().Broadcast();
        }
    }
    m_owner = false;
    m_io.reset();
}

YIo::YIo(YService* service, boost::shared_ptr<YIoBase> io)
    : m_service(service)
    , m_io(io)
    , m_isClosed(false)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Io constructing");
    // The transport must still be open here: on a closed one the scope inside raises and no handle
    // is made.
    ConnectSignals();
}

YIo::~YIo()
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Io deconstructing");
    try
    {
        // The signal handlers hold a plain pointer to this object, so they are disconnected before
        // it goes. An error must not leave a destructor.
        Close(true);
    }
    catch (const Exception::YError&)
    {
    }
}

void YIo::ConnectSignals()
{
    ConsumerScope scope(this);
    YIoBase& io = *scope.GetIo();
    // The connections are kept so that Close(true) can undo them. The lambdas capture this and not
    // a shared pointer, which does not exist yet during construction.
    m_connections.push_back(io.m_readCompleted.Connect(
        [this](Heap& buffer, unsigned long bytes, const Exception::YError& error) {
            OnReadCompleted(buffer, bytes, error);
        }));
    m_connections.push_back(io.m_writeCompleted.Connect(
        [this](Heap& buffer, unsigned long bytes, const Exception::YError& error) {
            OnWriteCompleted(buffer, bytes, error);
        }));
    m_connections.push_back(io.m_connectCompleted.Connect(
        [this](const Exception::YError& error) { OnConnectCompleted(error); }));
    m_connections.push_back(io.m_acceptCompleted.Connect(
        [this](boost::shared_ptr<YIoBase> accepted, const Exception::YError& error) {
            OnAcceptCompleted(accepted, error);
        }));
}

boost::shared_ptr<YIo> YIo::GetThisPtr() const
{
    try
    {
        // In a const method shared_from_this yields a pointer to const, hence the cast. It throws
        // when no shared_ptr owns the object, as in the constructor or destructor.
        return boost::const_pointer_cast<YIo>(shared_from_this());
    }
    catch (const boost::bad_weak_ptr& e)
    {
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                    ZYNERR_UNEXPECTED_OS_ERROR, __LINE__, s_file, "GetThisPtr",
                                    YString(e.what()));
    }
}

// Stores the callback before starting, because the completion may arrive on another thread at
// once. That completion needs the same consumer scope in TakeCallback and so waits until this
// method has let go.
template <typename F, typename Start>
void YIo::StartOperation(F& member, F callback, const char* condition, const char* message,
                         unsigned int line, const char* function, Start start)
{
    ConsumerScope scope(this);
    // The pending operation keeps its callback; the new one is refused before the transport is
    // touched.
    if (member)
        throw MakeAssertionError(*this, condition, message, line, s_file, function);
    member = std::move(callback);
    try
    {
        start(*scope.GetIo());
    }
    catch (...)
    {
        // A failed start is reported by the exception alone. Clearing the slot drops the callback
        // uncalled and lets the next operation in.
        member.clear();
        throw;
    }
}

void YIo::ReadAsync(unsigned long size, TransferCallback callback, const Time::YDuration& timeout)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Reading async of length " << DisplaySize << static_cast<unsigned long long>(size));
    StartOperation(m_readCallback, std::move(callback), "(!m_readCallback)",
                   "Cannot layer async read while another is pending", __LINE__, "ReadAsync",
                   [&](YIoBase& io) { io.ReadAsync(size, timeout); });
}

void YIo::ReadSomeAsync(const boost::shared_ptr<Heap>& buffer, unsigned long offset,
                        unsigned long size, TransferCallback callback,
                        const Time::YDuration& timeout)
{
    // Shares the read slot with ReadAsync and ReadIntoAsync, so a pending read of one form refuses
    // the other two.
    StartOperation(m_readCallback, std::move(callback), "(!m_readCallback)",
                   "Cannot layer async read while another is pending", __LINE__, "ReadSomeAsync",
                   [&](YIoBase& io) { io.ReadSomeAsync(buffer, offset, size, timeout); });
}

void YIo::ReadIntoAsync(const boost::shared_ptr<Heap>& buffer, unsigned long offset,
                        unsigned long size, TransferCallback callback,
                        const Time::YDuration& timeout)
{
    StartOperation(m_readCallback, std::move(callback), "(!m_readCallback)",
                   "Cannot layer async read while another is pending", __LINE__, "ReadIntoAsync",
                   [&](YIoBase& io) { io.ReadIntoAsync(buffer, offset, size, timeout); });
}

void YIo::WriteAsync(const boost::shared_ptr<Heap>& data, TransferCallback callback,
                     const Time::YDuration& timeout)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Writing async of length " << DisplaySize
                                       << static_cast<unsigned long long>(data ? data->Size() : 0));
    StartOperation(m_writeCallback, std::move(callback), "(!m_writeCallback)",
                   "Cannot layer async write while another is pending", __LINE__, "WriteAsync",
                   [&](YIoBase& io) { io.WriteAsync(data, timeout); });
}

void YIo::AcceptAsync(AcceptCallback callback, const Time::YDuration& timeout)
{
    StartOperation(m_acceptCallback, std::move(callback), "(!m_acceptCallback)",
                   "Cannot layer async accept while another is pending", __LINE__, "AcceptAsync",
                   [&](YIoBase& io) { io.AcceptAsync(timeout); });
}

namespace
{
// Kept as an atomic number of nanoseconds, so that it can be exchanged while other threads start
// accepts.
std::atomic<unsigned long long> s_acceptTimeoutNs(
    Time::YDuration(Time::PRECISION_SECOND, YIo::kAcceptTimeoutSeconds).AsNanoseconds());
} // namespace

void YIo::AcceptAsync(AcceptCallback callback)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Accepting async");
    // Read once at the start; a later change does not affect an accept already pending. Relaxed
    // order is enough, as no other data depends on this number.
    const Time::YDuration timeout =
        Time::YDuration(s_acceptTimeoutNs.load(std::memory_order_relaxed));
    StartOperation(m_acceptCallback, std::move(callback), "(!m_acceptCallback)",
                   "Cannot layer accept connect while another is pending", __LINE__, "AcceptAsync",
                   [&](YIoBase& io) { io.AcceptAsync(timeout); });
}

Time::YDuration YIo::SetAcceptTimeoutForTesting(const Time::YDuration& timeout)
{
    // Hands back the previous timeout so that the caller can restore it.
    return Time::YDuration(s_acceptTimeoutNs.exchange(timeout.AsNanoseconds()));
}

void YIo::JoinOnClose()
{
    // Without an earlier Close nobody may have asked for the closure, and the loop below could
    // wait without end.
    if (!m_isClosed.load())
        throw Exception::MakeYError(
            Exception::EXCEPTION_TYPE_CCODE, 6, ZYNERR_IO_CLOSE, __LINE__, s_file, "JoinOnClose",
            YString("Cannot join on the final closure of an IO that has not been closed"));
    for (;;)
    {
        {
            // The reference lasts for this block and is gone before the poll, so waiting does not
            // keep the transport alive. A transport that no longer exists counts as closed.
            const boost::shared_ptr<YIoBase> io = m_io.lock();
            if (!io || io->m_closed.load())
                return;
            // Called from a handler of the thread that alone runs the
            // transport's context: the close posted to it cannot run
            // while this waits, so it runs here.
            if (m_service->CloseOnThisThread(io))
                continue;
        }
        Thread::TerminateCheckPoll();
    }
}

void YIo::ConnectAsync(const YString& address, ConnectCallback callback,
                       const Time::YDuration& timeout)
{
    StartOperation(m_connectCallback, std::move(callback), "(!m_connectCallback)",
                   "Cannot layer async connect while another is pending", __LINE__, "ConnectAsync",
                   [&](YIoBase& io) { io.ConnectAsync(address, timeout); });
}

void YIo::Listen(const YString& address)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Listen on address " << address);
    ConsumerScope scope(this);
    // Runs at once on the calling thread; the scope keeps other threads off the transport until it
    // returns.
    scope.GetIo()->Listen(address);
}

void YIo::SetSocketOptions()
{
    ConsumerScope scope(this);
    scope.GetIo()->SetSocketOptions();
}

bool YIo::IsSsl()
{
    ConsumerScope scope(this);
    return scope.GetIo()->IsSsl();
}

YIo::Heap YIo::GetPeerCertificate()
{
    ConsumerScope scope(this);
    return scope.GetIo()->GetPeerCertificate();
}

YString YIo::GetRemoteAddress()
{
    ConsumerScope scope(this);
    return scope.GetIo()->GetRemoteAddress();
}

YString YIo::GetSenderAddress()
{
    ConsumerScope scope(this);
    return scope.GetIo()->GetSenderAddress();
}

void YIo::Bind(const YString& address)
{
    ConsumerScope scope(this);
    scope.GetIo()->Bind(address);
}

void YIo::SetRemote(const YString& address, bool flag)
{
    ConsumerScope scope(this);
    scope.GetIo()->SetRemote(address, flag);
}

bool YIo::IsOpen()
{
    // Answers by trying to claim the transport, so it may wait for another thread to finish with
    // it. The answer describes that moment and can be outdated on return.
    try
    {
        ConsumerScope scope(this);
        return true;
    }
    catch (const Exception::YError& e)
    {
        // Cancellation says nothing about the transport, so it is passed on and not turned into
        // "not open".
        if (e.GetCcode() == ZYNERR_OPERATOR_CANCEL)
            throw;
        return false;
    }
}

void YIo::OnClosed()
{
    m_closedSignal();
}

void YIo::Close(bool disconnect)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Close requested");
    // The error is held back until the signals have been disconnected, since the destructor relies
    // on that step even when the closure fails.
    Exception::YError kept;
    bool failed = false;
    try
    {
        ConsumerScope scope(this);
        // This is a request to the service, so the transport may still be open when Close returns;
        // JoinOnClose waits for the end.
        m_service->RequestIoClosure(scope.GetIo());
        // Set after the request has gone through, so a request that raises leaves the handle open
        // for another attempt.
        m_isClosed.exchange(true);
        // Listeners run with the flag already set, so an operation they start on this handle
        // raises the closed error.
        OnClosed();
    }
    catch (const Exception::YError& e)
    {
        // Closing twice is no failure: this error is logged, and the disconnection below still
        // takes place.
        if (e.GetCcode() == ZYNERR_IO_CLOSED)
        {
            ZYN_LOG(6, Log::GetLogPrefix(*this), "Already closed");
        }
        else
        {
            ZYN_LOG(6, Log::GetLogPrefix(*this), "Unexpected error closing " << e);
            kept = e;
            failed = true;
        }
    }
    if (disconnect)
        for (const boost::shared_ptr<Signal::YConnection>& connection : m_connections)
            connection->Disconnect();
    if (failed)
        throw kept;
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Close completed");
}

// Empties the slot under the consumer scope and returns what it held. The scope ends with this
// method, so the caller runs the callback without the claim, and other threads can use the
// transport meanwhile.
template <typename F>
F YIo::TakeCallback(F& member, const char* text, boost::shared_ptr<YIo>& self)
{
    F callback;
    // On a closed handle this raises, and the callback stays in its slot without being run.
    ConsumerScope scope(this);
    // The caller keeps this pointer while the callback runs, so the handle survives even when the
    // callback drops the last other reference.
    self = GetThisPtr();
    ZYN_LOG(6, Log::GetLogPrefix(*this), text);
    // The slot is empty before the callback runs, so the callback may itself start the next
    // operation of the same kind.
    callback.swap(member);
    return callback;
}

void YIo::OnReadCompleted(Heap& buffer, unsigned long bytes, const Exception::YError& error)
{
    boost::shared_ptr<YIo> self;
    TransferCallback callback = TakeCallback(m_readCallback, "Read callback started", self);
    // An empty slot means that no operation of this handle is waiting, and the completion is
    // dropped.
    if (!callback)
        return;
    // A YError raised by the callback ends here and does not travel into the transport that sent
    // the signal; other exceptions pass through.
    try
    {
        callback(self, buffer, bytes, error);
    }
    catch (const Exception::YError&)
    {
    }
}

void YIo::OnWriteCompleted(Heap& buffer, unsigned long bytes, const Exception::YError& error)
{
    boost::shared_ptr<YIo> self;
    TransferCallback callback = TakeCallback(m_writeCallback, "Write callback started", self);
    if (!callback)
        return;
    try
    {
        // The buffer is passed on by reference, so a callback that needs the data later has to
        // keep it by its own means.
        callback(self, buffer, bytes, error);
    }
    catch (const Exception::YError&)
    {
    }
}

void YIo::OnAcceptCompleted(boost::shared_ptr<YIoBase> accepted, const Exception::YError& error)
{
    boost::shared_ptr<YIo> self;
    AcceptCallback callback = TakeCallback(m_acceptCallback, "Accept callback started", self);
    if (!callback)
        return;
    try
    {
        // After a failed accept there is no transport to wrap, so the callback gets an empty
        // handle with the error.
        if (error.GetCcode() != 0)
        {
            callback(self, boost::shared_ptr<YIo>(), error);
            return;
        }
        // The accepted transport gets a handle of its own on the same service, connected to its
        // signals before the callback sees it.
        boost::shared_ptr<YIo> handle = boost::make_shared<YIo>(m_service, accepted);
        callback(self, handle, error);
    }
    catch (const Exception::YError&)
    {
    }
}

void YIo::OnConnectCompleted(const Exception::YError& error)
{
    boost::shared_ptr<YIo> self;
    ConnectCallback callback = TakeCallback(m_connectCallback, "Connect callback started", self);
    if (!callback)
        return;
    try
    {
        // Runs for failures too; a connection exists when the error code is 0.
        callback(self, error);
    }
    catch (const Exception::YError&)
    {
    }
}
} // namespace IO

namespace Log
{
template <>
YString GetLogPostfix<IO::YIo>(const IO::YIo& io)
{
    std::ostringstream text;
    // The object's address tells handles apart in the log: one at 0x7f10 gives "-0x7f10".
    text << "-0x" << std::hex << reinterpret_cast<unsigned long long>(&io);
    return YString(text.str());
}
} // namespace Log
} // namespace Zyn
