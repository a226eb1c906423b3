#pragma once

#include <vector>

#include "Zyn/Container/YSequenceContainer.h"

namespace Zyn
{
namespace Container
{

// A thread-safe std::vector of T.
template <typename T>
class YVector : public YSequenceContainer<T, std::vector<T>>
{
    using Base = YSequenceContainer<T, std::vector<T>>;

public:
    YVector() = default;
    explicit YVector(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
    }
};

} // namespace Container
} // namespace Zyn
