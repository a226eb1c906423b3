#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/version.hpp>

#include <memory>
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

} // namespace Memory
} // namespace Zyn
