#pragma once

#include <list>
#include <vector>

namespace Zyn
{
namespace Util
{

// Removes, in order, every element of the vector for which the predicate
// holds; the remaining elements keep their order. Returns how many were
// removed. An empty vector returns 0 without calling the predicate.
template <typename T, typename A, typename Pred>
unsigned int EraseIf(std::vector<T, A>& container, Pred pred)
{
    unsigned int count = 0;
    typename std::vector<T, A>::size_type index = 0;
    while (index < container.size())
    {
        if (pred(container[index]))
        {
            container.erase(container.begin() + index);
            ++count;
        }
        else
        {
            ++index;
        }
    }
    return count;
}

// The same for a list: walks the nodes from first to last, unlinking and
// freeing each node whose element satisfies the predicate.
template <typename T, typename A, typename Pred>
unsigned int EraseIf(std::list<T, A>& container, Pred pred)
{
    unsigned int count = 0;
    for (auto it = container.begin(); it != container.end();)
    {
        if (pred(*it))
        {
            it = container.erase(it);
            ++count;
        }
        else
        {
            ++it;
        }
    }
    return count;
}

// The same for sets, maps and their unordered forms.
template <typename C, typename Pred>
unsigned int EraseIf(C& container, Pred pred)
{
    unsigned int count = 0;
    for (auto it = container.begin(); it != container.end();)
    {
        if (pred(*it))
        {
            it = container.erase(it);
            ++count;
        }
        else
        {
            ++it;
        }
    }
    return count;
}

} // namespace Util
} // namespace Zyn
