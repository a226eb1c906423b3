#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Exception/YRemoteError.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValueError.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace IO
{

// One message of the framed command protocol: a JSON object with the
// members "command_type" ("request", "reply" or "cancel"), "method",
// "command_id", "session_id", "flags", "params", "result", "error" and
// "encrypted_command", and numbered binary attachments. Always owned through
// boost::shared_ptr. Not synchronised: a command is built by one thread and
// handed on whole (the first typed read of a member caches its conversion in
// the value); only the callback-executing flag is shared between threads.
class YCommand : public JSON::YObject
{
public:
    typedef boost::shared_ptr<YCommand> Ptr;

    // Flag bit of a reply: more replies for the same command id follow.
    static const unsigned int FLAG_NOT_FINAL = 1;

    YCommand();
    // Takes over a parsed object's members and attachment list.
    explicit YCommand(JSON::YObject&& object);
    ~YCommand() override;

    YCommand(const YCommand&) = delete;
    YCommand& operator=(const YCommand&) = delete;

    // A shared command made from a parsed object (every received frame).
    static Ptr Create(JSON::YObject&& object);
    // {"command_type":"request","method":method}.
    static Ptr CreateRequest(const YString& method);
    // A reply to request: its method, command id and (when present) session
    // id, "flags" 0 when final and 1 otherwise, "error" []. Raises 59 when the
    // request has no method or command id.
    static Ptr CreateReply(const Ptr& request, bool final);
    // A cancel of request: its method, command id and session id, and the
    // error when it is set.
    static Ptr CreateCancel(const Ptr& request, const Exception::YError& error);

    // Setters replace the member; required getters raise 59 (absent) or 58
    // (not text), logged under log type 15.
    void SetCommandType(const YString& type);
    YString GetCommandType() const;
    void SetMethod(const YString& method);
    YString GetMethod() const;
    void SetCommandId(const YString& id);
    YString GetCommandId() const;
    void SetSessionId(const YString& id);
    YString GetSessionId() const;
    bool HasSessionId() const;

    // "flags" as an unsigned 32-bit number: 0 when absent or unreadable
    // (a cancellation, 68, passes). The setters store a JSON number.
    unsigned int GetFlags() const;
    void SetFlags(unsigned int flags);
    void AddFlags(unsigned int bits);
    void RemoveFlags(unsigned int bits);

    // Stores the error as the "error" object when it is set (its code is not
    // 0); otherwise the command is unchanged. The first form writes the
    // registry's name of the code, the second the peer's name it carries.
    void SetError(const Exception::YError& error);
    void SetError(const Exception::YRemoteError& error);
    // The "error" member as a remote error, converted once and kept with the
    // value; the shared empty error when there is none or it cannot be read
    // (a cancellation, 68, passes). Valid while "error" is not replaced.
    const Exception::YRemoteError& GetError() const;

    // JSON type of params.key / result.key; Null when absent. "params" /
    // "result" itself is required ([] reads as an empty object).
    JSON::ValueType GetRequestParamType(const YString& key) const;
    JSON::ValueType GetReplyResultType(const YString& key) const;
    // params.key as one line of JSON for log texts: "<missing>" when absent,
    // " error parsing: <summary>>" when it is not an object (or []).
    YString GetRequestParamDebugString(const YString& key) const;

    bool IsEncrypted() const;
    void SetEncryptedCommand(Memory::YHeap<unsigned char>&& bytes);
    // The bytes once; a second read gets an empty buffer.
    Memory::YHeap<unsigned char> GetEncryptedCommand();

    // params.key as T; "params" and the member are required (59, "Required
    // field missing " and the key; [] reads as an empty object), a value of
    // another JSON form fails as YValue::Convert<T> says (58 "Unable to cast "
    // for texts, arrays and objects, 164 for numbers and paths). Failures are
    // logged under log type 15. A byte buffer comes back as a copy.
    template <typename T>
    T GetRequestParam(const YString& key) const
    {
        return Params().Get<T>(key, s_logType);
    }
    template <typename T>
    T GetReplyResult(const YString& key) const
    {
        return Result().Get<T>(key, s_logType);
    }
    // True when "params" is an object with a member key of any JSON type; an
    // absent or malformed "params" ([] included) answers false. Never fails.
    bool HasRequestParam(const YString& key) const;
    // Sets params.key (result.key) to the JSON form of value and returns the
    // value now stored. T is the named template argument or, left to
    // deduction, the value's own type (a deduced unsigned long does not
    // compile; name unsigned long for its string form: see
    // JSON::Detail::StoredType). Other members stay; an absent or non-object
    // section becomes an object holding the new member. The section is
    // extended in place when the command alone holds it, otherwise replaced
    // by an extended copy; a value without a JSON form raises and leaves the
    // command unchanged.
    template <typename T = JSON::Detail::Deduced, typename U>
    boost::shared_ptr<JSON::YValue> SetRequestParam(const YString& key, U value)
    {
        return SetSectionMember<T>(ParamsName(), key, std::move(value));
    }
    template <typename T = JSON::Detail::Deduced, typename U>
    boost::shared_ptr<JSON::YValue> SetReplyResult(const YString& key, U value)
    {
        return SetSectionMember<T>(ResultName(), key, std::move(value));
    }

    // Set by the session while the reply callback of this outgoing request
    // runs; returns the previous state.
    bool SetCallbackExecuting(bool executing) { return m_callbackExecuting.exchange(executing); }
    bool IsCallbackExecuting() const { return m_callbackExecuting.load(); }

private:
    static const unsigned int s_logType = 15;

    // The section names, made once: a look-up by name then builds no string.
    static const YString& ParamsName();
    static const YString& ResultName();

    const JSON::YObject& Params() const;
    const JSON::YObject& Result() const;
    // The named section when it is an object; null when it is absent or of
    // another JSON type ([] included: it has no members). Raises nothing, so
    // a plain "no" logs no error.
    const JSON::YObject* SectionOpt(const YString& name) const;
    // A copy of the named section when it is an object, else empty.
    JSON::YObject CopySection(const YString& name) const;

    template <typename T, typename U>
    boost::shared_ptr<JSON::YValue> SetSectionMember(const YString& name, const YString& key,
                                                     U value)
    {
        if (JSON::YObject* section = EditObject(name))
            return section->Set<T>(key, std::move(value));
        JSON::YObject replacement = CopySection(name);
        boost::shared_ptr<JSON::YValue> stored = replacement.Set<T>(key, std::move(value));
        Set<JSON::YObject>(name, std::move(replacement));
        return stored;
    }

    std::atomic<bool> m_callbackExecuting;
};

} // namespace IO
} // namespace Zyn
