#pragma once

#include "Zyn/Memory/IHeap.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Zyn
{
namespace Memory
{

namespace HeapDetail
{

// The standard allocator, except that an element made without a value is left
// uninitialised: the storage's growth writes its bytes itself (zeros or the
// caller's bytes), so that no byte is filled twice.
template <typename T>
struct DefaultInitAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Storage = std::vector<unsigned char, DefaultInitAllocator<unsigned char>>;

// Changes storage to exactly newSize bytes (no spare capacity) and reports the
// change to the process heap statistic. New bytes are zero when zeroFill is
// set and unset otherwise. Raises YError 21 when the storage cannot grow; the
// storage then keeps its old contents.
void ResizeStorage(Storage& storage, unsigned long long newSize, bool zeroFill = true);

// Reports a size change that did not go through ResizeStorage (move, release).
void ReportResize(unsigned long long oldSize, unsigned long long newSize) noexcept;

// Raises the guard failure of a buffer operation (type 0, log type 510,
// file "libzyn/Zyn/Memory/YHeap", empty text). Never returns.
[[noreturn]] void RaiseGuard(unsigned int code, unsigned int line, const char* function);

// Logs the failed "(Size() != 0)" assertion for heap and raises YError 17
// with the function "operator [const ]<T> *".
[[noreturn]] void RaiseEmptyConversion(const IHeap& heap, const std::type_info& elementType,
                                       bool isConst, unsigned int line);

// Ends the process: a buffer destructor failed.
[[noreturn]] void AbortOnDestroyFailure() noexcept;

} // namespace HeapDetail

// Owned, growable block of bytes; T only types the pointers handed out.
// Sizes are counted in bytes whatever T is. The storage holds exactly Size()
// bytes (except after Truncate, until the next Resize) and an empty buffer
// holds no storage. Every size change is
// reported to the process heap statistic (nothing is reported when the size
// does not change). Not thread-safe: one buffer is used by one thread at a time.
template <typename T, typename A = std::allocator<unsigned char>>
class YHeap : public IHeap
{
    static_assert(std::is_same<A, std::allocator<unsigned char>>::value,
                  "YHeap storage is always a byte vector with the standard allocator");

public:
    YHeap() = default;

    // n zero bytes.
    explicit YHeap(unsigned long long n) { Resize(n); }

    // Deep copy.
    YHeap(const YHeap& other)
    {
        if (!other.m_storage.empty())
        {
            ResizeForOverwrite(other.m_storage.size());
            std::memcpy(m_storage.data(), other.m_storage.data(), other.m_storage.size());
        }
    }

    YHeap& operator=(const YHeap& other)
    {
        if (this != &other)
        {
            YHeap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    // Takes over the other's storage; the other is left empty. The moved bytes
    // are not reported again.
    YHeap(YHeap&& other) noexcept
        : m_storage(std::move(other.m_storage))
    {
        other.m_storage = HeapDetail::Storage();
    }

    YHeap& operator=(YHeap&& other) noexcept
    {
        if (this != &other)
        {
            if (!m_storage.empty())
                HeapDetail::ReportResize(m_storage.size(), 0);
            m_storage = std::move(other.m_storage);
            other.m_storage = HeapDetail::Storage();
        }
        return *this;
    }

    // Releases the storage (reported as a resize to 0). Never throws.
    ~YHeap() override
    {
        try
        {
            Resize(0);
        }
        catch (...)
        {
            HeapDetail::AbortOnDestroyFailure();
        }
    }

    unsigned long long Size() const override { return m_storage.size(); }

    // Makes the size n bytes: growth adds zero bytes, shrinking cuts, spare
    // capacity is released. Raises YError 21 when the storage cannot grow.
    void Resize(unsigned long long n)
    {
        if (n == m_storage.size() && m_storage.capacity() == n)
            return;
        HeapDetail::ResizeStorage(m_storage, n);
    }

    // Resize for a caller that writes every added byte before anything reads
    // it (a read into the buffer, a copy): the added bytes are left unset
    // instead of zeroed. Shrinking, capacity and errors are as for Resize.
    void ResizeForOverwrite(unsigned long long n)
    {
        if (n == m_storage.size() && m_storage.capacity() == n)
            return;
        HeapDetail::ResizeStorage(m_storage, n, false);
    }

    // Cuts the size to n bytes without moving the bytes into smaller storage:
    // the spare capacity stays until the next Resize or the buffer's end (for
    // a cut of a few bytes, where a reallocation would copy the whole buffer
    // again). YError 58 when n exceeds the size.
    void Truncate(unsigned long long n)
    {
        const unsigned long long oldSize = m_storage.size();
        if (n > oldSize)
            HeapDetail::RaiseGuard(58, 640, "Truncate");
        m_storage.resize(n);
        HeapDetail::ReportResize(oldSize, n);
    }

    // The first byte as a U; the buffer must hold at least one U, else YError 58.
    template <typename U>
    U* Cast()
    {
        if (m_storage.empty() || m_storage.size() < sizeof(U))
            HeapDetail::RaiseGuard(58, 172, "Cast");
        return reinterpret_cast<U*>(m_storage.data());
    }

    template <typename U>
    const U* Cast() const
    {
        if (m_storage.empty() || m_storage.size() < sizeof(U))
            HeapDetail::RaiseGuard(58, 163, "Cast");
        return reinterpret_cast<const U*>(m_storage.data());
    }

    // The byte at offset as a U. With length != 0, [offset, offset+length) must
    // lie within the buffer; with length 0, the U at offset must (for a
    // one-byte U, offset == Size() gives the end position). YError 58 otherwise,
    // and always on an empty buffer.
    template <typename U>
    U* RawOffset(unsigned long long offset, unsigned long long length)
    {
        CheckRange<U>(offset, length);
        return reinterpret_cast<U*>(Cast<unsigned char>() + offset);
    }

    template <typename U>
    const U* RawOffset(unsigned long long offset, unsigned long long length) const
    {
        CheckRange<U>(offset, length);
        return reinterpret_cast<const U*>(Cast<unsigned char>() + offset);
    }

    // Copies length bytes from source to offset; never grows the buffer.
    // YError 58 when offset + length exceeds the size.
    void Copy(unsigned long long offset, const void* source, unsigned long long length)
    {
        if (offset > m_storage.size() || length > m_storage.size() - offset)
            HeapDetail::RaiseGuard(58, 247, "Copy");
        if (length != 0)
            std::memcpy(m_storage.data() + offset, source, length);
    }

    // The byte at index; YError 75 when index is not below the size.
    const unsigned char& operator[](unsigned long long index) const
    {
        if (index >= m_storage.size())
            HeapDetail::RaiseGuard(75, 456, "operator[]");
        return m_storage[index];
    }

    // The first byte of the storage as T; an empty buffer is an assertion
    // failure (logged, then YError 17).
    operator T*()
    {
        if (m_storage.empty())
            HeapDetail::RaiseEmptyConversion(*this, typeid(T), false, 352);
        return reinterpret_cast<T*>(m_storage.data());
    }

    operator const T*() const
    {
        if (m_storage.empty())
            HeapDetail::RaiseEmptyConversion(*this, typeid(T), true, 345);
        return reinterpret_cast<const T*>(m_storage.data());
    }

    // Removes the first n bytes. YError 58 when n exceeds the size or the
    // buffer is empty.
    YHeap& RemoveLeadingData(unsigned long long n)
    {
        if (n > m_storage.size())
            HeapDetail::RaiseGuard(58, 617, "RemoveLeadingData");
        unsigned char* front = RawOffset<unsigned char>(0, 0);
        const unsigned char* rest = RawOffset<unsigned char>(n, 0);
        std::memmove(front, rest, m_storage.size() - n);
        Resize(m_storage.size() - n);
        return *this;
    }

private:
    template <typename U>
    void CheckRange(unsigned long long offset, unsigned long long length) const
    {
        const unsigned long long size = m_storage.size();
        if (length != 0)
        {
            if (offset > size || length > size - offset)
                HeapDetail::RaiseGuard(58, 129, "RawOffset");
        }
        else if (sizeof(U) == 1)
        {
            if (offset > size)
                HeapDetail::RaiseGuard(58, 132, "RawOffset");
        }
        else if (offset > size || sizeof(U) > size - offset)
        {
            HeapDetail::RaiseGuard(58, 132, "RawOffset");
        }
    }

    HeapDetail::Storage m_storage;
};

} // namespace Memory
} // namespace Zyn
