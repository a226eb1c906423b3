#pragma once

namespace Zyn
{
namespace Util
{

// Base of an object that belongs to a parent of class T: keeps a plain,
// non-owning pointer to it. The parent must outlive the child.
template <typename T>
class YChildOf
{
public:
    explicit YChildOf(T* parent)
        : m_parent(parent)
    {
    }

    T* GetParent() const { return m_parent; }

protected:
    ~YChildOf() = default;

private:
    T* m_parent;
};

} // namespace Util
} // namespace Zyn
