/*
 * Converts JSON-RPC 2.0 messages to and from a YObject. Both directions rely on the same two
 * validity tests: reading fills the five member pointers and then tests them, while writing tests
 * first and lets the outcome choose which members go out.
 */
#include "Zyn/JSON/JSONRPC.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace JSON
{

namespace
{

const char* const kFile = "libzyn/Zyn/JSON/JSONRPC";

// Dereferences id, so callers test the pointer first.
bool IsIdType(const boost::shared_ptr<YValue>& id)
{
    return id->IsString() || id->IsNumber() || id->IsNull();
}

// Makes a new YValue, so the object being built does not hold the message's own pointer; value
// must not be empty.
boost::shared_ptr<YValue> CopyOf(const boost::shared_ptr<YValue>& value)
{
    return boost::make_shared<YValue>(*value);
}

} // namespace

JSONRPC::JSONRPC() = default;

JSONRPC::JSONRPC(const YObject& object)
{
    // During construction this virtual call runs JSONRPC's own FromJSON, even for a derived class.
    FromJSON(object);
}

JSONRPC::~JSONRPC() = default;

bool JSONRPC::IsValidRequest() const
{
    return method && method->IsString() && (!params || params->IsArray() || params->IsObject()) &&
           !result && !error && (!id || IsIdType(id));
}

bool JSONRPC::IsValidResponse() const
{
    return !method && !params && id && IsIdType(id);
}

YObject JSONRPC::ToJSON() const
{
    YObject object;
    // At most one form can match, since a request needs method and a response forbids it.
    if (IsValidRequest())
    {
        object.Put("method", CopyOf(method));
        if (params)
            object.Put("params", CopyOf(params));
    }
    else if (!IsValidResponse())
    {
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_JSON_ENCODE_FAILURE,
                                    __LINE__, kFile, "ToJSON", YString());
    }
    else if (result)
    {
        object.Put("result", CopyOf(result));
    }
    else if (error)
    {
        object.Put("error", CopyOf(error));
    }
    object.Set<YString>("jsonrpc", "2.0");
    // Only a request can lack an id here.
    if (id)
        object.Put("id", CopyOf(id));
    return object;
}

void JSONRPC::FromJSON(const YObject& object)
{
    if (object.Get<YString>("jsonrpc", 15) != "2.0")
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_JSON_DECODE_FAILURE,
                                    __LINE__, kFile, "FromJSON", YString());
    // Members are overwritten before the validity test, as it reads the fields themselves.
    method = object.FindOpt("method");
    params = object.FindOpt("params");
    result = object.FindOpt("result");
    error = object.FindOpt("error");
    id = object.FindOpt("id");
    if (!IsValidRequest() && !IsValidResponse())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_JSON_DECODE_FAILURE,
                                    __LINE__, kFile, "FromJSON", YString());
}

} // namespace JSON
} // namespace Zyn
