#pragma once

namespace Zyn
{
namespace JSON
{

// The type of a JSON value; the numbers are part of the model's interface.
enum ValueType : unsigned int
{
    Null = 0,
    String = 1,
    Bool = 2,
    Number = 3,
    Array = 4,
    Object = 5
};

} // namespace JSON
} // namespace Zyn
