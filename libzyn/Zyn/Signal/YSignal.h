#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <set>
#include <utility>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Signal/Context.h"
#include "Zyn/Signal/OptionalLastCombiner.h"
#include "Zyn/Signal/Slot.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/Thread/YCancellationScope.h"
#include "Zyn/Util/YScopeExit.h"

namespace Zyn
{
namespace Signal
{

template <typename Signature, typename Combiner = OptionalLastCombiner<void>,
          typename SlotFunction = boost::function<Signature>>
class YSignal;

// A multicast callback. Slots are held weakly: the connection handle that
// Connect returns owns its slot. An emission calls every slot connected before
// it began, in connection order, on the emitting thread and with the context
// mutex released, so slots may connect, disconnect and emit. A YError thrown
// by a slot (an empty slot function's included) is dropped and the other slots
// still run; any other exception ends the emission and reaches the emitter,
// after the slot's running call is counted out, waiters are woken and the
// emission's cancellation scope is gone. A signal must outlive its running
// emissions and connects.
template <typename... Args, typename Combiner, typename SlotFunction>
class YSignal<void(Args...), Combiner, SlotFunction>
{
public:
    using SlotType = Slot<void(Args...), SlotFunction>;

    YSignal()
        : m_slotCount(0)
    {
    }
    // Disconnects nothing: slots whose connections are still held stay alive
    // and are never called again.
    ~YSignal() = default;

    YSignal(const YSignal&) = delete;
    YSignal& operator=(const YSignal&) = delete;

    // Connects fn; keep the returned handle for as long as fn is to be called.
    boost::shared_ptr<YConnection> Connect(const SlotFunction& fn)
    {
        boost::shared_ptr<SlotBase> slot = boost::make_shared<SlotType>(fn);
        Zyn::Thread::YMutex::YLock lock = Context::GetMutex().Lock();
        m_slots.push_back(boost::weak_ptr<SlotBase>(slot));
        m_slotCount.store(m_slots.size(), std::memory_order_release);
        return boost::make_shared<YConnection>(slot, this);
    }

    void operator()(Args... args) const
    {
        // Nothing has been connected since the list was last emptied: no lock,
        // no allocation.
        if (m_slotCount.load(std::memory_order_acquire) == 0)
        {
            return;
        }

        Zyn::Thread::YMutex::YLock lock = Context::GetMutex().Lock();
        boost::container::small_vector<boost::weak_ptr<SlotBase>, 4> snapshot;
        for (auto it = m_slots.begin(); it != m_slots.end();)
        {
            boost::shared_ptr<SlotBase> slot = it->lock();
            if (!slot || !slot->IsConnectedRelaxed())
            {
                it = m_slots.erase(it);
                continue;
            }
            snapshot.push_back(*it);
            ++it;
        }
        m_slotCount.store(m_slots.size(), std::memory_order_release);
        if (snapshot.empty())
        {
            return;
        }

        // The emission's cancellation scope lives on the emitting thread's
        // stack: an emission allocates nothing of its own.
        Zyn::Thread::YCancellationScope scope;
        RegisterCancellationScope(&scope);
        // Runs with the context mutex held, on every way out of the emission.
        auto scopeGuard = Util::MakeScopeExit([this, &lock, &scope]() {
            if (!lock.IsLocked())
            {
                lock = Context::GetMutex().Lock();
            }
            m_scopes.erase(&scope);
        });

        for (const boost::weak_ptr<SlotBase>& weak : snapshot)
        {
            boost::shared_ptr<SlotBase> slot = weak.lock();
            if (!slot || !slot->IsConnectedRelaxed())
            {
                continue;
            }
            slot->IncExecuter();
            {
                // Takes the mutex back and counts this call out on every way
                // out of the call, a throwing slot included.
                auto callGuard = Util::MakeScopeExit([&lock, &slot]() {
                    lock = Context::GetMutex().Lock();
                    slot->DecExecuter();
                    Context::GetCondition().Broadcast();
                });
                lock.Release();
                try
                {
                    static_cast<SlotType&>(*slot).m_function(args...);
                }
                catch (const Zyn::Exception::YError&)
                {
                }
                catch (const boost::bad_function_call& e)
                {
                    // An empty slot function fails as the framework's
                    // empty-function YError, dropped like any other.
                    DropEmptyFunctionCall(e);
                }
                catch (const std::bad_function_call& e)
                {
                    DropEmptyFunctionCall(e);
                }
                callGuard.Release();
            }
            // The last reference of a dropped connection goes under the mutex.
            slot.reset();
        }
        scopeGuard.Release();
    }

    // Makes a cancellation scope on the heap and registers it as one of the
    // signal's running emissions. Called with the context mutex held.
    Zyn::Thread::YCancellationScope* AllocateCancellationScope() const
    {
        Zyn::Thread::YCancellationScope* scope = new Zyn::Thread::YCancellationScope();
        try
        {
            RegisterCancellationScope(scope);
        }
        catch (...)
        {
            delete scope;
            throw;
        }
        return scope;
    }

    // Called with the context mutex held, on the thread that allocated scope.
    void ReleaseCancellationScope(Zyn::Thread::YCancellationScope* scope) const
    {
        m_scopes.erase(scope);
        delete scope;
    }

    // Registers a scope as one of the signal's running emissions; called with
    // the context mutex held.
    void RegisterCancellationScope(Zyn::Thread::YCancellationScope* scope) const
    {
        m_scopes.insert(scope);
    }

    // Number of list entries, live or not yet pruned.
    size_t GetSlotCount() const { return m_slotCount.load(std::memory_order_acquire); }

private:
    // Makes (and so logs) the YError of an empty function call, and drops it.
    static void DropEmptyFunctionCall(const std::exception& e)
    {
        (void)Zyn::Exception::TranslateYError(e, 510, 12, "libzyn/Zyn/ZynFoundation/boostapi",
                                              "throw_exception", Zyn::YString());
    }

    mutable std::list<boost::weak_ptr<SlotBase>> m_slots;
    // Ordered by address; keeps its capacity, so emissions do not allocate here.
    mutable boost::container::flat_set<Zyn::Thread::YCancellationScope*> m_scopes;
    mutable std::atomic<size_t> m_slotCount;
};

} // namespace Signal
} // namespace Zyn
