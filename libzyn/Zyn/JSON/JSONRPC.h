#pragma once

#include "Zyn/JSON/IJSON.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"

#include <boost/shared_ptr.hpp>

namespace Zyn
{
namespace JSON
{

// One JSON-RPC 2.0 message, request or response. An absent member is an
// empty pointer. Used by one thread at a time; after FromJSON the message
// shares its values with the source object.
class JSONRPC : public IJSON
{
public:
    JSONRPC();
    // FromJSON(object); its failure fails the construction.
    explicit JSONRPC(const YObject& object);
    JSONRPC(const JSONRPC&) = default;
    JSONRPC& operator=(const JSONRPC&) = default;
    ~JSONRPC() override;

    // method a string; params absent, array or object; no result or error;
    // id absent, string, number or null.
    bool IsValidRequest() const;
    // no method or params; id present and a string, number or null.
    bool IsValidResponse() const;

    // YError 165 when the message is neither a valid request nor a valid
    // response. A response with both result and error writes the result.
    YObject ToJSON() const override;
    // YError 59 without "jsonrpc", 164 when it is not "2.0" (fields kept) or
    // when the members make neither a request nor a response (fields replaced).
    void FromJSON(const YObject& object) override;

    boost::shared_ptr<YValue> method;
    boost::shared_ptr<YValue> params;
    boost::shared_ptr<YValue> result;
    boost::shared_ptr<YValue> error;
    boost::shared_ptr<YValue> id;
};

} // namespace JSON
} // namespace Zyn
