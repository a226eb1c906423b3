#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Zyn
{
namespace Type
{

// Holds at most one value of any copyable type. Copying clones the held
// value; moving takes it and leaves the source empty.
//
// Values up to InlineSize bytes that move without throwing (numbers, texts,
// vectors, JSON objects and the like) live inside the holder; larger ones are
// allocated. Either way the holder owns exactly one value.
class YAny
{
public:
    static constexpr std::size_t InlineSize = 10 * sizeof(void*);
    static constexpr std::size_t InlineAlign = alignof(void*);

    // True when a T is kept inside the holder rather than allocated.
    template <typename T>
    static constexpr bool IsInline()
    {
        return sizeof(T) <= InlineSize && alignof(T) <= InlineAlign &&
               std::is_nothrow_move_constructible<T>::value;
    }

    YAny() noexcept
        : m_ops(nullptr)
    {
    }
    YAny(const YAny& other)
        : m_ops(nullptr)
    {
        if (other.m_ops != nullptr)
        {
            other.m_ops->copy(other, *this);
            m_ops = other.m_ops;
        }
    }
    YAny(YAny&& other) noexcept
        : m_ops(nullptr)
    {
        TakeFrom(other);
    }
    YAny& operator=(const YAny& other)
    {
        if (this != &other)
        {
            YAny copy(other);
            Clear();
            TakeFrom(copy);
        }
        return *this;
    }
    YAny& operator=(YAny&& other) noexcept
    {
        if (this != &other)
        {
            Clear();
            TakeFrom(other);
        }
        return *this;
    }
    ~YAny() { Clear(); }

    template <typename T, typename = typename std::enable_if<
                              !std::is_same<typename std::decay<T>::type, YAny>::value>::type>
    YAny(T&& value)
        : m_ops(nullptr)
    {
        Emplace<typename std::decay<T>::type>(std::forward<T>(value));
    }
    template <typename T, typename = typename std::enable_if<
                              !std::is_same<typename std::decay<T>::type, YAny>::value>::type>
    YAny& operator=(T&& value)
    {
        // Built aside first, so that a throwing copy leaves the holder as it was.
        YAny made(std::forward<T>(value));
        Clear();
        TakeFrom(made);
        return *this;
    }

    bool Empty() const { return m_ops == nullptr; }
    void Clear() noexcept
    {
        if (m_ops != nullptr)
        {
            m_ops->destroy(*this);
            m_ops = nullptr;
        }
    }
    // The type of the held value (typeid(void) when empty).
    const std::type_info& Type() const { return m_ops != nullptr ? *m_ops->type : typeid(void); }

    // True when the held value is of type T. Types are compared by their
    // run-time names so that values cross shared-library boundaries.
    template <typename T>
    bool Is() const
    {
        const std::type_info& held = Type();
        return &held == &typeid(T) || std::strcmp(held.name(), typeid(T).name()) == 0;
    }

    // The held value as T; raises YError 58 "Unable to cast " when the
    // holder is empty or holds another type.
    template <typename T>
    const T& Cast() const
    {
        if (!Is<T>())
            ThrowCastError(true);
        return *static_cast<const T*>(Address());
    }
    template <typename T>
    T& Cast()
    {
        if (!Is<T>())
            ThrowCastError(false);
        return *static_cast<T*>(Address());
    }

private:
    // What the holder does with its value, one table per held type.
    struct Ops
    {
        const std::type_info* type;
        bool isInline;
        // Makes a copy of from's value in the empty holder to.
        void (*copy)(const YAny& from, YAny& to);
        // Moves from's value into the empty holder to and ends it in from.
        void (*move)(YAny& from, YAny& to) noexcept;
        void (*destroy)(YAny& holder) noexcept;
    };

    template <typename T, bool Inline = IsInline<T>()>
    struct OpsFor;

    template <typename T>
    struct OpsFor<T, true>
    {
        static void Copy(const YAny& from, YAny& to)
        {
            ::new (static_cast<void*>(to.m_storage.buffer))
                T(*static_cast<const T*>(from.Address()));
        }
        static void Move(YAny& from, YAny& to) noexcept
        {
            T* source = static_cast<T*>(from.Address());
            ::new (static_cast<void*>(to.m_storage.buffer)) T(std::move(*source));
            source->~T();
        }
        static void Destroy(YAny& holder) noexcept { static_cast<T*>(holder.Address())->~T(); }
        static constexpr Ops s_ops{&typeid(T), true, &Copy, &Move, &Destroy};
    };

    template <typename T>
    struct OpsFor<T, false>
    {
        static void Copy(const YAny& from, YAny& to)
        {
            to.m_storage.heap = new T(*static_cast<const T*>(from.Address()));
        }
        static void Move(YAny& from, YAny& to) noexcept
        {
            to.m_storage.heap = from.m_storage.heap;
            from.m_storage.heap = nullptr;
        }
        static void Destroy(YAny& holder) noexcept
        {
            delete static_cast<T*>(holder.m_storage.heap);
        }
        static constexpr Ops s_ops{&typeid(T), false, &Copy, &Move, &Destroy};
    };

    template <typename T, typename... Args>
    void Emplace(Args&&... args)
    {
        static_assert(std::is_copy_constructible<T>::value, "YAny holds copyable values only");
        if (IsInline<T>())
            ::new (static_cast<void*>(m_storage.buffer)) T(std::forward<Args>(args)...);
        else
            m_storage.heap = new T(std::forward<Args>(args)...);
        m_ops = &OpsFor<T>::s_ops;
    }

    // Takes other's value into this empty holder and leaves other empty.
    void TakeFrom(YAny& other) noexcept
    {
        if (other.m_ops != nullptr)
        {
            other.m_ops->move(other, *this);
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }

    const void* Address() const
    {
        return m_ops != nullptr && !m_ops->isInline ? m_storage.heap
                                                    : static_cast<const void*>(m_storage.buffer);
    }
    void* Address() { return const_cast<void*>(static_cast<const YAny*>(this)->Address()); }

    [[noreturn]] static void ThrowCastError(bool constForm);

    const Ops* m_ops;
    union Storage
    {
        void* heap;
        alignas(InlineAlign) unsigned char buffer[InlineSize];
    } m_storage;
};

} // namespace Type
} // namespace Zyn
