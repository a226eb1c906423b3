#pragma once

namespace Zyn
{
namespace Foundation
{

// A flag saying whether its holder owns the resource it refers to. The flag
// can be changed through a const holder; changing it neither acquires nor
// frees anything.
class IOwned
{
public:
    IOwned() = default;
    IOwned(const IOwned&) = default;
    IOwned& operator=(const IOwned&) = default;
    virtual ~IOwned() = default;

    // Marks the resource as owned.
    virtual void TakeOwnership() const { m_owned = true; }
    // Marks the resource as not owned.
    virtual void ReleaseOwnership() const { m_owned = false; }

    bool IsOwned() const { return m_owned; }

private:
    mutable bool m_owned = false;
};

} // namespace Foundation
} // namespace Zyn
