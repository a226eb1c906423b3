#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/version.hpp>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Zyn
{
namespace Memory
{

// What boost::allocate_shared does: one block from allocator holds the
// reference counts and a T made from args, and a T derived from
// boost::enable_shared_from_this gets its weak self reference. The pointer
// that made the block is handed to the caller as it is, where
// boost::allocate_shared returns a copy of it and drops the original: two
// atomic count changes per object less, which shows when many small objects
// are made (JSON values). Raises what the allocator or T's constructor
// raises; nothing is left behind then.
template <typename T, typename A, typename... Args>
boost::shared_ptr<T> AllocateShared(const A& allocator, Args&&... args)
{
    // The steps of boost::allocate_shared (make_shared_object.hpp), checked
    // with Boost 1.74; the tests compare the block with boost's own.
    static_assert(BOOST_VERSION >= 107400, "needs the moving aliasing constructor of shared_ptr");
    typedef typename std::allocator_traits<A>::template rebind_alloc<T> Allocator;
    typedef boost::detail::sp_as_deleter<T, Allocator> Storage;

    Allocator rebound(allocator);
    boost::shared_ptr<T> owner(static_cast<T*>(nullptr), boost::detail::sp_inplace_tag<Storage>(),
                               rebound);
    Storage* storage = static_cast<Storage*>(owner._internal_get_untyped_deleter());
    T* const object = static_cast<T*>(storage->address());
    std::allocator_traits<Allocator>::construct(rebound, object, std::forward<Args>(args)...);
    storage->set_initialized();
    // Takes the count without touching it.
    boost::shared_ptr<T> result(std::move(owner), object);
    boost::detail::sp_enable_shared_from_this(&result, object, object);
    return result;
}

namespace Detail
{

// The reference counts and one T in a block of no more than their size: no
// deleter, allocator copy or construction flag beside them, as boost's own
// block keeps. The allocator is stateless; get_deleter finds nothing.
template <typename T, typename A>
class YCompactCount final : public boost::detail::sp_counted_base
{
public:
    typedef typename std::allocator_traits<A>::template rebind_alloc<YCompactCount> Allocator;

    YCompactCount() noexcept = default;

    T* Object() noexcept { return reinterpret_cast<T*>(&m_storage); }

    void dispose() BOOST_SP_NOEXCEPT override { Object()->~T(); }
    void destroy() BOOST_SP_NOEXCEPT override
    {
        this->~YCompactCount();
        Allocator().deallocate(this, 1);
    }
    void* get_deleter(boost::detail::sp_typeinfo_ const&) BOOST_SP_NOEXCEPT override
    {
        return nullptr;
    }
    void* get_local_deleter(boost::detail::sp_typeinfo_ const&) BOOST_SP_NOEXCEPT override
    {
        return nullptr;
    }
    void* get_untyped_deleter() BOOST_SP_NOEXCEPT override { return nullptr; }

private:
    typename std::aligned_storage<sizeof(T), alignof(T)>::type m_storage;
};

} // namespace Detail

// As AllocateShared, in a smaller block: the counts and the T alone, for
// objects made in great numbers (JSON values). The allocator must be
// stateless (it is made again to give the block back); boost::get_deleter
// finds no deleter in such a block.
template <typename T, typename A, typename... Args>
boost::shared_ptr<T> AllocateSharedCompact(const A&, Args&&... args)
{
    static_assert(std::is_empty<A>::value, "the block makes its allocator again");
    typedef Detail::YCompactCount<T, A> Count;
    typename Count::Allocator allocator;
    Count* const count = allocator.allocate(1);
    T* object;
    try
    {
        ::new (static_cast<void*>(count)) Count();
        object = count->Object();
        ::new (static_cast<void*>(object)) T(std::forward<Args>(args)...);
    }
    catch (...)
    {
        allocator.deallocate(count, 1);
        throw;
    }
    // The block starts with one use: the shared count takes it over (named
    // as the base, not as a pointer the count would own and delete).
    boost::shared_ptr<T> result(
        boost::detail::sp_internal_constructor_tag(), object,
        boost::detail::shared_count(static_cast<boost::detail::sp_counted_base*>(count)));
    boost::detail::sp_enable_shared_from_this(&result, object, object);
    return result;
}

} // namespace Memory
} // namespace Zyn
