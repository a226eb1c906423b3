#pragma once

// The JSON form of an error, as it travels in the "error" member of a
// command: an object of eleven members ("ccode", "description", "file",
// "function", "info", "line_number", "log_type", "name", "original_ccode",
// "stack_trace", "type"). Include this header wherever errors are written to
// or read from JSON values, so the instances below are the ones used.

#include "Zyn/Exception/YError.h"
#include "Zyn/Exception/YRemoteError.h"
#include "Zyn/JSON/YValue.h"

namespace Zyn
{
namespace JSON
{

// An object value written from the error's getters (ccode, name and
// description mapped from the original code first).
template <>
boost::shared_ptr<YValue> YValue::Create<Exception::YError>(Exception::YError value);
// As above from the error's YError part, with the peer's name kept.
template <>
boost::shared_ptr<YValue> YValue::Create<Exception::YRemoteError>(Exception::YRemoteError value);
// Rebuilds an immutable remote error holding exactly the received values. An
// array, or an object without "ccode", is the empty error; a value of another
// type raises 58; an unreadable "ccode" raises its conversion error (164, 126
// or 111). Other members of the wrong type take their defaults, but a
// cancellation (68) always passes.
template <>
Exception::YRemoteError YValue::Convert<Exception::YRemoteError>() const;

} // namespace JSON
} // namespace Zyn
