#pragma once

namespace Zyn
{
namespace Signal
{

// Result combiner of a signal; slots of every signal in the system return
// nothing, so an emission returns nothing.
template <typename R>
struct OptionalLastCombiner
{
    using result_type = R;
};

} // namespace Signal
} // namespace Zyn
