/*
 * Builds and reads the JSON messages of the command protocol. The factories stamp a new command
 * with its type and, for replies and cancels, copy the method, command id and optional session id
 * of the request, so that the peer can match them. Members are stored and looked up under one
 * shared table of names. Required members raise when absent, whereas flags and error fall back to
 * neutral values so that a malformed message can still be handled. Two process-wide counters
 * follow the commands alive and those made so far.
 */
#include "Zyn/IO/YCommand.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace IO
{
namespace
{
// The member names, made once on first use (a command may be made while
// other files' statics are still being set up) and never destroyed (one may
// be read while they are torn down).
struct YMemberNames
{
    const YString commandType{"command_type"};
    const YString method{"method"};
    const YString commandId{"command_id"};
    const YString sessionId{"session_id"};
    const YString flags{"flags"};
    const YString error{"error"};
    const YString encrypted{"encrypted_command"};
    const YString params{"params"};
    const YString result{"result"};
};

const YMemberNames& Names()
{
    // The language runs this initialiser once even when several threads arrive together, so they
    // share one finished table.
    static const YMemberNames* const s_names = new YMemberNames();
    return *s_names;
}

bool IsCancelled(const Exception::YError& error)
{
    // The tolerant getters swallow conversion errors; this test picks out the one they must let
    // through.
    return error.GetCcode() == ZYNERR_OPERATOR_CANCEL;
}

void CountMade()
{
    ++Stats::Get(Stats::io_command_current);
    ++Stats::Get(Stats::io_command_count);
}
} // namespace

// Static constants given a value in the class still need a definition here as soon as one is bound
// to a reference.
const unsigned int YCommand::FLAG_NOT_FINAL;
const unsigned int YCommand::s_logType;
const YString& YCommand::ParamsName()
{
    return Names().params;
}

const YString& YCommand::ResultName()
{
    return Names().result;
}

YCommand::YCommand()
    : m_callbackExecuting(false)
{
    CountMade();
}

YCommand::YCommand(JSON::YObject&& object)
    : JSON::YObject(std::move(object))
    , m_callbackExecuting(false)
{
    CountMade();
}

YCommand::~YCommand()
{
    // Copying is deleted and both constructors count, so this decrement pairs with exactly one
    // increment.
    --Stats::Get(Stats::io_command_current);
}

YCommand::Ptr YCommand::Create(JSON::YObject&& object)
{
    // Nothing is checked here: an object without a method or command id is accepted and fails
    // later, when a required getter reads it.
    return boost::make_shared<YCommand>(std::move(object));
}

YCommand::Ptr YCommand::CreateRequest(const YString& method)
{
    Ptr request = boost::make_shared<YCommand>();
    request->SetCommandType("request");
    request->SetMethod(method);
    return request;
}

YCommand::Ptr YCommand::CreateReply(const Ptr& request, bool final)
{
    Ptr reply = boost::make_shared<YCommand>();
    reply->SetCommandType("reply");
    // Both getters raise when the member is absent, so no reply comes into being for a request
    // that could not be matched.
    reply->SetMethod(request->GetMethod());
    reply->SetCommandId(request->GetCommandId());
    // The session id is optional, and its getter would raise without this test.
    if (request->HasSessionId())
        reply->SetSessionId(request->GetSessionId());
    // A new command has no flags and reads as 0. Final therefore stores 0 & ~1 = 0 and non-final 0
    // | 1 = 1, so the member is present in both cases.
    if (final)
        reply->RemoveFlags(FLAG_NOT_FINAL);
    else
        reply->AddFlags(FLAG_NOT_FINAL);
    // Success is an explicit empty array; a later SetError with a non-zero code replaces it.
    reply->Set<JSON::YArray>(Names().error, JSON::YArray());
    return reply;
}

YCommand::Ptr YCommand::CreateCancel(const Ptr& request, const Exception::YError& error)
{
    Ptr cancel = boost::make_shared<YCommand>();
    cancel->SetCommandType("cancel");
    cancel->SetMethod(request->GetMethod());
    cancel->SetCommandId(request->GetCommandId());
    if (request->HasSessionId())
        cancel->SetSessionId(request->GetSessionId());
    // An error with code 0 stores nothing, so the cancel then has no "error" member at all, unlike
    // a reply.
    cancel->SetError(error);
    return cancel;
}

void YCommand::SetCommandType(const YString& type)
{
    Set<YString>(Names().commandType, type);
}

YString YCommand::GetCommandType() const
{
    return Get<YString>(Names().commandType, s_logType);
}

void YCommand::SetMethod(const YString& method)
{
    Set<YString>(Names().method, method);
}

YString YCommand::GetMethod() const
{
    return Get<YString>(Names().method, s_logType);
}

void YCommand::SetCommandId(const YString& id)
{
    Set<YString>(Names().commandId, id);
}

YString YCommand::GetCommandId() const
{
    return Get<YString>(Names().commandId, s_logType);
}

void YCommand::SetSessionId(const YString& id)
{
    Set<YString>(Names().sessionId, id);
}

YString YCommand::GetSessionId() const
{
    return Get<YString>(Names().sessionId, s_logType);
}

bool YCommand::HasSessionId() const
{
    return static_cast<bool>(FindOpt(Names().sessionId));
}

unsigned int YCommand::GetFlags() const
{
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(Names().flags);
    if (!value)
        return 0;
    try
    {
        return value->Get<unsigned int>();
    }
    catch (const Exception::YError& error)
    {
        // A cancelled thread must not be mistaken for a malformed member, so the cancellation goes
        // on and other errors read as no flags.
        if (IsCancelled(error))
            throw;
        return 0;
    }
}

void YCommand::SetFlags(unsigned int flags)
{
    Set<unsigned int>(Names().flags, flags);
}

void YCommand::AddFlags(unsigned int bits)
{
    SetFlags(GetFlags() | bits);
}

void YCommand::RemoveFlags(unsigned int bits)
{
    // Reads, changes and stores in separate steps, so one thread must own the command. With flags
    // 3, removing 1 leaves 3 & ~1 = 2.
    SetFlags(GetFlags() & ~bits);
}

void YCommand::SetError(const Exception::YError& error)
{
    // Code 0 means no error. It does not clear an error stored earlier, which stays as it was.
    if (error.GetCcode() == 0)
        return;
    Set<Exception::YError>(Names().error, error);
}

void YCommand::SetError(const Exception::YRemoteError& error)
{
    if (error.GetCcode() == 0)
        return;
    Set<Exception::YRemoteError>(Names().error, error);
}

const Exception::YRemoteError& YCommand::GetError() const
{
    // Shared by every thread: mapped once here and immutable from then on, so
    // that reading its code writes nothing.
    static const Exception::YRemoteError s_noError = []() {
        Exception::YRemoteError none;
        none.GetCcode();
        none.SetImmutable(true);
        return none;
    }();
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(Names().error);
    if (!value)
        return s_noError;
    try
    {
        return value->Get<Exception::YRemoteError>();
    }
    catch (const Exception::YError& error)
    {
        if (IsCancelled(error))
            throw;
        return s_noError;
    }
}

const JSON::YObject& YCommand::Params() const
{
    return Get<JSON::YObject>(Names().params, s_logType);
}

const JSON::YObject& YCommand::Result() const
{
    return Get<JSON::YObject>(Names().result, s_logType);
}

const JSON::YObject* YCommand::SectionOpt(const YString& name) const
{
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(name);
    // The type is tested before the conversion, because Params() and Result() accept [] as an
    // empty object while callers here must see it as no section.
    if (!value || !value->IsObject())
        return nullptr;
    return &value->AsObject();
}

JSON::YObject YCommand::CopySection(const YString& name) const
{
    const JSON::YObject* section = SectionOpt(name);
    // SetSectionMember extends this copy and stores it last, so a value that fails to convert
    // leaves the command as it was.
    return section != nullptr ? *section : JSON::YObject();
}

JSON::ValueType YCommand::GetRequestParamType(const YString& key) const
{
    return Params().GetType(key);
}

JSON::ValueType YCommand::GetReplyResultType(const YString& key) const
{
    return Result().GetType(key);
}

YString YCommand::GetRequestParamDebugString(const YString& key) const
{
    try
    {
        // Tested before Params() is called, since a missing section would raise there and be
        // reported as a parsing error instead.
        if (!FindOpt(Names().params) || !Params().FindOpt(key))
            return "<missing>";
        return Params().Get<JSON::YObject>(key, s_logType).AsString(false);
    }
    catch (const Exception::YError& error)
    {
        return " error parsing: " + error.GetSummary() + ">";
    }
}

bool YCommand::HasRequestParam(const YString& key) const
{
    const JSON::YObject* params = SectionOpt(Names().params);
    return params != nullptr && params->FindOpt(key);
}

bool YCommand::IsEncrypted() const
{
    // Presence alone decides; the bytes are neither read nor taken out.
    return static_cast<bool>(FindOpt(Names().encrypted));
}

void YCommand::SetEncryptedCommand(Memory::YHeap<unsigned char>&& bytes)
{
    Set<Memory::YHeap<unsigned char>>(Names().encrypted, std::move(bytes));
}

Memory::YHeap<unsigned char> YCommand::GetEncryptedCommand()
{
    return GetData(Names().encrypted, s_logType);
}

} // namespace IO
} // namespace Zyn
