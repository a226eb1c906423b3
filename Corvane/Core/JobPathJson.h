#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YValue.h"
#include "zovIzizod/Core/YJobPath.h"

// How a job path travels in the command protocol: {"components": [...]}, each
// component {"class_id", "subclass_id", "name", "display_name"}. Include this
// header wherever a job path is written to or read from JSON, so that the
// conversions below are the ones used.

namespace Corvane
{
namespace Jobs
{
// Raises 58 when component names a file-system entry (a directory or any
// other entry) by a name that is empty, "." or "..", or holds "/" or NUL:
// such a name would be joined into a file path outside the object's root.
void CheckJobPathComponent(const Backup::YJobPath::Component& component);
} // namespace Jobs
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
// {"components": [the components in order]}; the empty path has [].
template <>
boost::shared_ptr<YValue> YValue::Create<Backup::YJobPath>(Backup::YJobPath path);

// {"class_id", "subclass_id", "name"} and "display_name" when it is not
// empty. Names are bytes: text that is not UTF-8 is written with the JSON
// layer's escapes and reads back unchanged.
template <>
boost::shared_ptr<YValue>
YValue::Create<Backup::YJobPath::Component>(Backup::YJobPath::Component component);

// Reads the path form: a value that is not an object, or "components" that is
// not an array, raises 58 "Unable to cast "; a missing member 59; each element
// is read through its cache (Get<Component>). Nothing is partly built.
template <>
Backup::YJobPath YValue::Convert<Backup::YJobPath>() const;

// Reads the component form: "class_id" as an unsigned 32-bit number (numbers,
// number texts and booleans as the JSON layer reads them), "subclass_id" the
// same with its low 16 bits kept, "name" a string, "display_name" a string
// when present (kept as given). A file-system entry component with a name
// that CheckJobPathComponent refuses raises 58.
template <>
Backup::YJobPath::Component YValue::Convert<Backup::YJobPath::Component>() const;
} // namespace JSON
} // namespace Zyn
