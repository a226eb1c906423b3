/*
 * Turns errors into JSON objects and JSON objects back into remote errors. Both writers go through
 * ErrorObject, so they produce the same members, and the remote form then puts the peer's name
 * over the first one. Reading settles whether the value holds an error before it builds one; after
 * that the code is read strictly, while the other members go through NumberOr and TextOr and fall
 * back to defaults.
 */
#include "Zyn/JSON/YValueError.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/JSON/YObject.h"

namespace Zyn
{
namespace JSON
{
namespace
{
// The log type a received error gets when the peer sent none.
const unsigned int s_defaultLogType = 5;

YObject ErrorObject(const Exception::YError& error)
{
    YObject object;
    object.Set<unsigned int>("type", static_cast<unsigned int>(error.GetType()));
    object.Set<unsigned int>("original_ccode", error.GetOriginalCcode());
    object.Set<unsigned int>("ccode", error.GetCcode());
    // The qualified call takes the base class's name even if the object is a YRemoteError; the
    // remote writer depends on this and sets the peer's name itself.
    object.Set<YString>("name", error.Exception::YErrorBase::GetName());
    object.Set<YString>("description", error.GetDescription());
    object.Set<YString>("info", error.GetInfo());
    object.Set<unsigned int>("log_type", error.GetMessageMask());
    object.Set<YString>("file", error.GetFile());
    object.Set<YString>("function", error.GetFunction());
    object.Set<unsigned int>("line_number", error.GetLine());
    object.Set<YString>("stack_trace", error.GetStackTrace());
    return object;
}

// An optional 32-bit member: its number, or defaultValue when absent or
// unreadable; a cancellation passes.
unsigned int NumberOr(const YObject& object, const char* key, unsigned int defaultValue)
{
    if (!object.FindOpt(key))
        return defaultValue;
    return object.GetOpt<unsigned int>(key, defaultValue);
}

// A missing member and one that is not a string both give an empty text, so a bad text member does
// not make the whole conversion fail.
YString TextOr(const YObject& object, const char* key)
{
    const boost::shared_ptr<YValue>& value = object.FindOpt(key);
    if (!value || !value->IsString())
        return YString();
    return value->AsString();
}
} // namespace

template <>
boost::shared_ptr<YValue> YValue::Create<Exception::YError>(Exception::YError value)
{
    return Create<YObject>(ErrorObject(value));
}

template <>
boost::shared_ptr<YValue> YValue::Create<Exception::YRemoteError>(Exception::YRemoteError value)
{
    // Written from the YError part (the registry's name), then the peer's name.
    YObject object = ErrorObject(static_cast<const Exception::YError&>(value));
    object.Set<YString>("name", value.GetName());
    return Create<YObject>(std::move(object));
}

template <>
Exception::YRemoteError YValue::Convert<Exception::YRemoteError>() const
{
    // Has to come before AsObject, which accepts only objects: an array here means "no error" and
    // must not raise.
    if (IsArray())
        return Exception::YRemoteError();
    const YObject& object = AsObject();
    if (!object.FindOpt("ccode"))
        return Exception::YRemoteError();
    const unsigned int ccode = object.Get<unsigned int>("ccode", 15);

    Exception::YRemoteError error;
    error.SetImmutable(true);
    error.SetName(TextOr(object, "name"));
    // Without an original code the received code stands in for it: an object holding only "ccode"
    // 58 gives original code 58 with type 0.
    error.SetOriginalCcode(NumberOr(object, "type", 0), NumberOr(object, "original_ccode", ccode));
    error.SetCcode(ccode);
    error.SetMessageMask(NumberOr(object, "log_type", s_defaultLogType));
    error.SetLine(NumberOr(object, "line_number", 0));
    error.SetFile(TextOr(object, "file"));
    error.SetFunction(TextOr(object, "function"));
    error.SetDescription(TextOr(object, "description"));
    error.SetInfo(TextOr(object, "info"));
    error.SetStackTrace(TextOr(object, "stack_trace"));
    return error;
}

} // namespace JSON
} // namespace Zyn
