#pragma once

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/function.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/EraseIf.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Container
{

// A standard container C of elements T guarded by a recursive mutex, with
// three conditions and three signals that report additions and removals.
//
// Every operation holds the mutex for its whole duration. Operations that hand
// out a position return an iterator that carries a hold of the mutex, so the
// container stays locked against other threads for as long as the caller keeps
// the iterator (or until its Release()). The mutex is recursive: the holding
// thread may nest any operations of the same container.
//
// After every addition the add and change conditions are broadcast and then
// the add and change signals are emitted; after every removal the same with
// the remove condition and signal. This happens while the mutex is still held,
// so slots run with the container locked on the emitting thread.
template <typename T, typename C>
class YContainerBase
{
public:
    using ValueType = T;
    using ContainerType = C;
    using ChangeSignal = Zyn::Signal::YSignal<void()>;

    class ConstIterator;

    // A mutable position that holds the container locked.
    class Iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = typename C::value_type;
        using difference_type = typename C::difference_type;
        using pointer = typename C::iterator::pointer;
        using reference = typename C::iterator::reference;

        // An iterator at no position that holds nothing.
        Iterator() = default;
        // Takes over the hold of lock.
        Iterator(Zyn::Thread::YMutex::YLock lock, typename C::iterator position)
            : m_lock(std::move(lock))
            , m_position(position)
        {
        }
        // A copy takes one more hold of the mutex.
        Iterator(const Iterator&) = default;
        Iterator& operator=(const Iterator&) = default;
        Iterator(Iterator&&) noexcept = default;
        Iterator& operator=(Iterator&&) noexcept = default;
        ~Iterator() = default;

        reference operator*() const { return *m_position; }
        pointer operator->() const { return &*m_position; }
        Iterator& operator++()
        {
            ++m_position;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator previous(*this);
            ++m_position;
            return previous;
        }
        bool operator==(const Iterator& other) const { return m_position == other.m_position; }
        bool operator!=(const Iterator& other) const { return m_position != other.m_position; }

        // Gives up this iterator's hold of the mutex now; destroying the
        // iterator afterwards releases nothing. The position stays but must
        // not be used once other threads may change the container.
        void Release() { m_lock.Release(); }

        typename C::iterator GetPosition() const { return m_position; }

    private:
        friend class YContainerBase;
        friend class ConstIterator;
        Zyn::Thread::YMutex::YLock m_lock;
        typename C::iterator m_position{};
    };

    // A constant position that holds the container locked.
    class ConstIterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = typename C::value_type;
        using difference_type = typename C::difference_type;
        using pointer = typename C::const_iterator::pointer;
        using reference = typename C::const_iterator::reference;

        ConstIterator() = default;
        ConstIterator(Zyn::Thread::YMutex::YLock lock, typename C::const_iterator position)
            : m_lock(std::move(lock))
            , m_position(position)
        {
        }
        // From a mutable iterator: a copy takes one more hold, a move takes
        // over the hold.
        ConstIterator(const Iterator& other)
            : m_lock(other.m_lock)
            , m_position(other.m_position)
        {
        }
        ConstIterator(Iterator&& other)
            : m_lock(std::move(other.m_lock))
            , m_position(other.m_position)
        {
        }
        ConstIterator(const ConstIterator&) = default;
        ConstIterator& operator=(const ConstIterator&) = default;
        ConstIterator(ConstIterator&&) noexcept = default;
        ConstIterator& operator=(ConstIterator&&) noexcept = default;
        ~ConstIterator() = default;

        reference operator*() const { return *m_position; }
        pointer operator->() const { return &*m_position; }
        ConstIterator& operator++()
        {
            ++m_position;
            return *this;
        }
        ConstIterator operator++(int)
        {
            ConstIterator previous(*this);
            ++m_position;
            return previous;
        }
        bool operator==(const ConstIterator& other) const { return m_position == other.m_position; }
        bool operator!=(const ConstIterator& other) const { return m_position != other.m_position; }

        // Gives up this iterator's hold of the mutex now.
        void Release() { m_lock.Release(); }

        typename C::const_iterator GetPosition() const { return m_position; }

    private:
        friend class YContainerBase;
        Zyn::Thread::YMutex::YLock m_lock;
        typename C::const_iterator m_position{};
    };

    // An empty container with a recursive mutex of its own.
    YContainerBase() = default;

    // An empty container that locks the owner's mutex: the owner and the
    // container change together under one lock.
    explicit YContainerBase(const Zyn::Thread::YMutex& mutex)
        : m_mutex(mutex)
    {
    }

    YContainerBase(const YContainerBase&) = delete;
    YContainerBase& operator=(const YContainerBase&) = delete;

    // Takes no lock and notifies nobody.
    ~YContainerBase() = default;

    // Empties the container without any notification.
    void Initialize()
    {
        auto lock = m_mutex.Lock();
        m_container.clear();
    }

    // Destroys every element (a vector from its last element to its first),
    // then performs the add and then the remove notification, also when the
    // container was empty already.
    void Clear()
    {
        auto lock = m_mutex.Lock();
        DestroyAll(m_container);
        NotifyAdd();
        NotifyRemove();
    }

    // The number of elements. Raises YError 111 when it does not fit 32 bits.
    unsigned int GetSize() const
    {
        auto lock = m_mutex.Lock();
        return Zyn::Util::NumericCast<unsigned int>(m_container.size());
    }

    bool IsEmpty() const
    {
        auto lock = m_mutex.Lock();
        return m_container.empty();
    }

    // Calls fn on every element in container order. An empty fn raises the
    // empty-function YError at the first element.
    void ForEach(const boost::function<void(const T&)>& fn) const
    {
        auto lock = m_mutex.Lock();
        for (const auto& element : m_container)
            Call(fn, element);
    }

    // True at the first element for which pred holds; later elements are not
    // visited.
    bool AnyOf(const boost::function<bool(const T&)>& pred) const
    {
        auto lock = m_mutex.Lock();
        for (const auto& element : m_container)
        {
            if (Call(pred, element))
                return true;
        }
        return false;
    }

    // Removes every element for which pred holds and returns how many went;
    // one remove notification when at least one did.
    unsigned int RemoveIf(const boost::function<bool(const T&)>& pred)
    {
        auto lock = m_mutex.Lock();
        const auto before = m_container.size();
        unsigned int count = 0;
        try
        {
            count = Zyn::Util::EraseIf(m_container,
                                       [&pred](const T& element) { return Call(pred, element); });
        }
        catch (...)
        {
            // Elements removed before the predicate failed are gone for good:
            // waiters must still hear of it.
            if (m_container.size() != before)
                NotifyRemove();
            throw;
        }
        if (count > 0)
            NotifyRemove();
        return count;
    }

    // Erases the element at position, performs the remove notification and
    // returns an iterator at the following element.
    Iterator RemoveIter(ConstIterator position)
    {
        auto lock = m_mutex.Lock();
        auto next = m_container.erase(position.m_position);
        NotifyRemove();
        return Iterator(std::move(lock), next);
    }

    // Set-like containers: erases the element found with the container's own
    // lookup and performs the remove notification; false, and no
    // notification, when it is absent.
    bool Remove(const T& element)
    {
        auto lock = m_mutex.Lock();
        auto found = m_container.find(element);
        if (found == m_container.end())
            return false;
        m_container.erase(found);
        NotifyRemove();
        return true;
    }

    // A copy of all elements in container order, in a container of type R
    // (a vector or a list of T).
    template <typename R = std::vector<T>>
    R GetAll() const
    {
        auto lock = m_mutex.Lock();
        return R(m_container.begin(), m_container.end());
    }

    // Waits up to timeout (zero: no limit) for an addition; raises YError 149
    // when none comes. With minimum above 0 it then polls every 100 ms, with
    // the mutex given up while it sleeps, until the container has at least
    // minimum elements or settle has passed, which is not an error. Raises
    // YError 68 when the calling thread is asked to terminate meanwhile.
    void WaitAdd(const Zyn::Time::YDuration& timeout, unsigned int minimum,
                 const Zyn::Time::YDuration& settle) const
    {
        auto lock = m_mutex.Lock();
        if (!m_addCondition.Wait(lock, timeout))
            throw MakeWaitTimeout(__LINE__, "WaitAdd");
        if (minimum == 0)
            return;

        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            {
                auto hold = m_mutex.Lock();
                if (m_container.size() >= minimum)
                    return;
            }
            const auto now = std::chrono::steady_clock::now();
            const unsigned long long elapsed =
                now > start
                    ? static_cast<unsigned long long>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count())
                    : 0ULL;
            if (elapsed >= settle.AsNanoseconds())
                return;
            lock.Rewind();
            Zyn::Thread::TerminateCheckSleep(
                Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 100));
            lock.FastForward();
        }
    }

    // Waits up to timeout (zero: no limit) for a removal; raises YError 149
    // when none comes.
    void WaitRemove(const Zyn::Time::YDuration& timeout) const
    {
        auto lock = m_mutex.Lock();
        if (!m_removeCondition.Wait(lock, timeout))
            throw MakeWaitTimeout(__LINE__, "WaitRemove");
    }

    // Positions at the first element and past the last one; each takes its
    // own hold of the mutex.
    Iterator Begin()
    {
        auto lock = m_mutex.Lock();
        auto position = m_container.begin();
        return Iterator(std::move(lock), position);
    }
    Iterator End()
    {
        auto lock = m_mutex.Lock();
        auto position = m_container.end();
        return Iterator(std::move(lock), position);
    }
    ConstIterator Begin() const
    {
        auto lock = m_mutex.Lock();
        auto position = m_container.cbegin();
        return ConstIterator(std::move(lock), position);
    }
    ConstIterator End() const
    {
        auto lock = m_mutex.Lock();
        auto position = m_container.cend();
        return ConstIterator(std::move(lock), position);
    }

    // The mutex that guards the container (the owner's when one was given).
    const Zyn::Thread::YMutex& GetMutex() const { return m_mutex; }

    // The signals emitted after additions, after removals, and after both.
    ChangeSignal& GetAddSignal() { return m_addSignal; }
    ChangeSignal& GetRemoveSignal() { return m_removeSignal; }
    ChangeSignal& GetChangeSignal() { return m_changeSignal; }

    // The conditions broadcast after additions, after removals, and after
    // both; wait on them with a lock of GetMutex().
    const Zyn::Thread::YCondition& GetAddCondition() const { return m_addCondition; }
    const Zyn::Thread::YCondition& GetRemoveCondition() const { return m_removeCondition; }
    const Zyn::Thread::YCondition& GetChangeCondition() const { return m_changeCondition; }

protected:
    // Both are called with the mutex held.
    void NotifyAdd() const
    {
        m_addCondition.Broadcast();
        m_changeCondition.Broadcast();
        m_addSignal();
        m_changeSignal();
    }
    void NotifyRemove() const
    {
        m_removeCondition.Broadcast();
        m_changeCondition.Broadcast();
        m_removeSignal();
        m_changeSignal();
    }

    // Calls fn, raising the framework's empty-function error when it is empty.
    template <typename F, typename E>
    static auto Call(const F& fn, const E& element) -> decltype(fn(element))
    {
        Zyn::Exception::RequireFunction(fn);
        return fn(element);
    }

    ChangeSignal m_addSignal;
    ChangeSignal m_removeSignal;
    ChangeSignal m_changeSignal;
    Zyn::Thread::YMutex m_mutex;
    C m_container;
    Zyn::Thread::YCondition m_addCondition;
    Zyn::Thread::YCondition m_removeCondition;
    Zyn::Thread::YCondition m_changeCondition;

private:
    template <typename E, typename A>
    static void DestroyAll(std::vector<E, A>& container)
    {
        while (!container.empty())
            container.pop_back();
    }
    template <typename Other>
    static void DestroyAll(Other& container)
    {
        container.clear();
    }

    static Zyn::Exception::YError MakeWaitTimeout(unsigned int line, const char* function)
    {
        return Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_CONDITION_WAIT_TIMEOUT, line,
            "libzyn/Zyn/Container/YContainerBase", function, Zyn::YString());
    }
};

} // namespace Container
} // namespace Zyn
