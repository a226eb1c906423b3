// The log texts of the service's requests and replies, their secrets
// redacted.

#include "Corvane/Core/YServiceCommandManager.h"

#include <cctype>
#include <utility>

#include "Zyn/JSON/YValue.h"

namespace
{
// Matches without regard to case: "Server_PK" ends in "_pk" and "oldPasswordHint" contains
// "password", so both are secret; "pk" alone is too short.
bool IsSecretName(const Zyn::YString& name)
{
    Zyn::YString lower = name;
    // The cast to unsigned char is needed: tolower is undefined for negative values other than
    // EOF.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_pk") == 0) ||
           lower.find("password") != Zyn::YString::npos;
}

boost::shared_ptr<Zyn::JSON::YValue> Redacted(const boost::shared_ptr<Zyn::JSON::YValue>& value);

// Builds a new object, so the command itself keeps its values for the code that handles it.
Zyn::JSON::YObject RedactedObject(const Zyn::JSON::YObject& object)
{
    Zyn::JSON::YObject copy;
    for (const auto& member : object.GetMembers())
    {
        // The name is tested before the value is looked at, so an object or array under a secret
        // name is replaced whole.
        if (IsSecretName(member.first))
            copy.Put(member.first, Zyn::JSON::YValue::Create<Zyn::YString>("<redacted>"));
        else
            copy.Put(member.first, Redacted(member.second));
    }
    return copy;
}

boost::shared_ptr<Zyn::JSON::YValue> Redacted(const boost::shared_ptr<Zyn::JSON::YValue>& value)
{
    if (value->IsObject())
        return Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(RedactedObject(value->AsObject()));
    if (value->IsArray())
    {
        Zyn::JSON::YArray elements;
        for (const auto& element : value->AsArray())
            elements.push_back(Redacted(element));
        return Zyn::JSON::YValue::Create<Zyn::JSON::YArray>(std::move(elements));
    }
    // Any other value holds no member names; the pointer is shared, not copied.
    return value;
}
} // namespace

Zyn::YString YServiceCommandManager::RedactedText(const Zyn::JSON::YObject& command)
{
    return Zyn::JSON::YValue::StringifyString(RedactedObject(command).AsString(false));
}
