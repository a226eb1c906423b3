#pragma once

#include <type_traits>
#include <utility>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/IOwned.h"

namespace Zyn
{
namespace Util
{

// Holds one reference of type T (a handle or pointer handed out by a
// create, copy or get function of some service) together with the flag that
// says whether the holder owns it. An owned reference that is not null is
// given back with the release function exactly once: when it is replaced,
// cleared, or when the holder is destroyed, exceptions included. A reference
// that is not owned is never released. The holder has no lock: it belongs to
// the object or the function that contains it.
//
// Release is any callable taking T: a function pointer (the default) or a
// function object. It must be given: a null function pointer or an empty
// function object is refused when the holder is made.
template <typename T, typename Release = void (*)(T)>
class YRefHolder : public Zyn::Foundation::IOwned
{
public:
    // An empty holder: null reference, not owned. Raises YError 58 when
    // release is null or empty.
    explicit YRefHolder(Release release)
        : m_ref(nullptr)
        , m_release(std::move(release))
    {
        RequireRelease();
    }

    // Holds and owns a reference that came from a create or copy function.
    // Raises YError 58 when release is null or empty (ref is then not
    // released: nothing could release it).
    YRefHolder(T ref, Release release)
        : m_ref(ref)
        , m_release(std::move(release))
    {
        RequireRelease();
        TakeOwnership();
    }

    YRefHolder(const YRefHolder&) = delete;
    YRefHolder& operator=(const YRefHolder&) = delete;

    // Takes over the reference and its ownership; the source is left empty
    // and not owned.
    YRefHolder(YRefHolder&& other)
        : IOwned(other)
        , m_ref(other.m_ref)
        , m_release(other.m_release)
    {
        other.m_ref = nullptr;
        other.ReleaseOwnership();
    }

    // Releases this holder's own owned reference, then takes over the
    // other's reference, ownership and release function.
    YRefHolder& operator=(YRefHolder&& other)
    {
        if (this != &other)
        {
            ReleaseHeld();
            m_ref = other.m_ref;
            m_release = other.m_release;
            if (other.IsOwned())
                TakeOwnership();
            else
                ReleaseOwnership();
            other.m_ref = nullptr;
            other.ReleaseOwnership();
        }
        return *this;
    }

    ~YRefHolder() override
    {
        ReleaseHeld();
        m_ref = nullptr;
    }

    // Replaces the reference. The current one is released first when owned
    // and not null. owned is true for a reference from a create or copy
    // function, false for one from a get function.
    void Reset(T ref, bool owned)
    {
        ReleaseHeld();
        m_ref = ref;
        if (owned)
            TakeOwnership();
        else
            ReleaseOwnership();
    }

    // Releases the reference when owned and not null and stores null. The
    // ownership flag stays as it was.
    void Clear()
    {
        ReleaseHeld();
        m_ref = nullptr;
    }

    // The raw reference; callers test it against null before use.
    T Get() const { return m_ref; }

private:
    void RequireRelease() const
    {
        bool given = true;
        if constexpr (std::is_constructible<bool, const Release&>::value)
            given = static_cast<bool>(m_release);
        if (!given)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             ZYNERR_INVALID_PARAM, __LINE__,
                                             "libzyn/Zyn/Util/YRefHolder", "YRefHolder",
                                             "A reference holder needs a release function");
    }

    void ReleaseHeld()
    {
        if (IsOwned() && m_ref != nullptr)
        {
            // Null first so that a release function that throws cannot lead
            // to a second release of the same reference.
            T ref = m_ref;
            m_ref = nullptr;
            m_release(ref);
        }
    }

    T m_ref;
    Release m_release;
};

} // namespace Util
} // namespace Zyn
