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
const char* const s_commandType = "command_type";
const char* const s_method = "method";
const char* const s_commandId = "command_id";
const char* const s_sessionId = "session_id";
const char* const s_flags = "flags";
const char* const s_error = "error";
const char* const s_encrypted = "encrypted_command";

bool IsCancelled(const Exception::YError& error)
{
    return error.GetCcode() == ZYNERR_OPERATOR_CANCEL;
}

void CountMade()
{
    ++Stats::Get(Stats::io_command_current);
    ++Stats::Get(Stats::io_command_count);
}
} // namespace

const unsigned int YCommand::FLAG_NOT_FINAL;
const unsigned int YCommand::s_logType;
const char* const YCommand::s_params = "params";
const char* const YCommand::s_result = "result";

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
    --Stats::Get(Stats::io_command_current);
}

YCommand::Ptr YCommand::Create(JSON::YObject&& object)
{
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
    reply->SetMethod(request->GetMethod());
    reply->SetCommandId(request->GetCommandId());
    if (request->HasSessionId())
        reply->SetSessionId(request->GetSessionId());
    if (final)
        reply->RemoveFlags(FLAG_NOT_FINAL);
    else
        reply->AddFlags(FLAG_NOT_FINAL);
    reply->Set<JSON::YArray>(s_error, JSON::YArray());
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
    cancel->SetError(error);
    return cancel;
}

void YCommand::SetCommandType(const YString& type)
{
    Set<YString>(s_commandType, type);
}

YString YCommand::GetCommandType() const
{
    return Get<YString>(s_commandType, s_logType);
}

void YCommand::SetMethod(const YString& method)
{
    Set<YString>(s_method, method);
}

YString YCommand::GetMethod() const
{
    return Get<YString>(s_method, s_logType);
}

void YCommand::SetCommandId(const YString& id)
{
    Set<YString>(s_commandId, id);
}

YString YCommand::GetCommandId() const
{
    return Get<YString>(s_commandId, s_logType);
}

void YCommand::SetSessionId(const YString& id)
{
    Set<YString>(s_sessionId, id);
}

YString YCommand::GetSessionId() const
{
    return Get<YString>(s_sessionId, s_logType);
}

bool YCommand::HasSessionId() const
{
    return static_cast<bool>(FindOpt(s_sessionId));
}

unsigned int YCommand::GetFlags() const
{
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(s_flags);
    if (!value)
        return 0;
    try
    {
        return value->Get<unsigned int>();
    }
    catch (const Exception::YError& error)
    {
        if (IsCancelled(error))
            throw;
        return 0;
    }
}

void YCommand::SetFlags(unsigned int flags)
{
    Set<unsigned int>(s_flags, flags);
}

void YCommand::AddFlags(unsigned int bits)
{
    SetFlags(GetFlags() | bits);
}

void YCommand::RemoveFlags(unsigned int bits)
{
    SetFlags(GetFlags() & ~bits);
}

void YCommand::SetError(const Exception::YError& error)
{
    if (error.GetCcode() == 0)
        return;
    Set<Exception::YError>(s_error, error);
}

void YCommand::SetError(const Exception::YRemoteError& error)
{
    if (error.GetCcode() == 0)
        return;
    Set<Exception::YRemoteError>(s_error, error);
}

const Exception::YRemoteError& YCommand::GetError() const
{
    static const Exception::YRemoteError s_noError;
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(s_error);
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
    return Get<JSON::YObject>(s_params, s_logType);
}

const JSON::YObject& YCommand::Result() const
{
    return Get<JSON::YObject>(s_result, s_logType);
}

const JSON::YObject* YCommand::SectionOpt(const char* name) const
{
    const boost::shared_ptr<JSON::YValue>& value = FindOpt(name);
    if (!value || !value->IsObject())
        return nullptr;
    return &value->AsObject();
}

JSON::YObject YCommand::CopySection(const char* name) const
{
    const JSON::YObject* section = SectionOpt(name);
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
        if (!FindOpt(s_params) || !Params().FindOpt(key))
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
    const JSON::YObject* params = SectionOpt(s_params);
    return params != nullptr && params->FindOpt(key);
}

bool YCommand::IsEncrypted() const
{
    return static_cast<bool>(FindOpt(s_encrypted));
}

void YCommand::SetEncryptedCommand(Memory::YHeap<unsigned char>&& bytes)
{
    Set<Memory::YHeap<unsigned char>>(s_encrypted, std::move(bytes));
}

Memory::YHeap<unsigned char> YCommand::GetEncryptedCommand()
{
    return GetData(s_encrypted, s_logType);
}

} // namespace IO
} // namespace Zyn
