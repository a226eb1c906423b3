#pragma once

#include <utility>

#include "Zyn/Container/YContainerBase.h"

namespace Zyn
{
namespace Container
{

// A thread-safe vector or list: adds pushing and popping at both ends.
template <typename T, typename C>
class YSequenceContainer : public YContainerBase<T, C>
{
    using Base = YContainerBase<T, C>;

public:
    YSequenceContainer() = default;
    explicit YSequenceContainer(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
    }

    // Appends a copy at the end, then the add notification.
    void PushBack(const T& element)
    {
        auto lock = this->m_mutex.Lock();
        this->m_container.push_back(element);
        this->NotifyAdd();
    }
    void PushBack(T&& element)
    {
        auto lock = this->m_mutex.Lock();
        this->m_container.push_back(std::move(element));
        this->NotifyAdd();
    }

    // Inserts a copy at the beginning, then the add notification.
    void PushFront(const T& element)
    {
        auto lock = this->m_mutex.Lock();
        this->m_container.insert(this->m_container.begin(), element);
        this->NotifyAdd();
    }
    void PushFront(T&& element)
    {
        auto lock = this->m_mutex.Lock();
        this->m_container.insert(this->m_container.begin(), std::move(element));
        this->NotifyAdd();
    }

    // Takes the last element out and returns it after the remove
    // notification. Raises YError 66 "Container is empty" when empty.
    T PopBack()
    {
        auto lock = this->m_mutex.Lock();
        ThrowIfEmpty(__LINE__, "PopBack", "Container is empty");
        T element(std::move(this->m_container.back()));
        this->m_container.pop_back();
        this->NotifyRemove();
        return element;
    }

    // Takes the first element out and returns it after the remove
    // notification. Raises YError 66 "Container is empty" when empty.
    T PopFront()
    {
        auto lock = this->m_mutex.Lock();
        ThrowIfEmpty(__LINE__, "PopFront", "Container is empty");
        T element(std::move(this->m_container.front()));
        this->m_container.erase(this->m_container.begin());
        this->NotifyRemove();
        return element;
    }

    // A copy of the first element. Raises YError 66 when empty.
    T GetFront() const
    {
        auto lock = this->m_mutex.Lock();
        ThrowIfEmpty(__LINE__, "GetFront", "");
        return this->m_container.front();
    }

    // Calls fn on every element from the last to the first.
    void ForEachReverse(const boost::function<void(const T&)>& fn) const
    {
        auto lock = this->m_mutex.Lock();
        for (auto it = this->m_container.rbegin(); it != this->m_container.rend(); ++it)
            Base::Call(fn, *it);
    }

private:
    void ThrowIfEmpty(unsigned int line, const char* function, const char* text) const
    {
        auto lock = this->m_mutex.Lock();
        if (this->m_container.empty())
            throw Zyn::Exception::MakeYError(
                Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_NOT_FOUND, line,
                "libzyn/Zyn/Container/YSequenceContainer", function, Zyn::YString(text));
    }
};

} // namespace Container
} // namespace Zyn
