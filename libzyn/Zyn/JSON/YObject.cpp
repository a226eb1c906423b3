#include "Zyn/JSON/YObject.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/Writer.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

#include <cstring>
#include <stdexcept>

namespace Zyn
{
namespace JSON
{

namespace
{

const char* const kFile = "libzyn/Zyn/JSON/YObject";
const char kIndexPrefix[] = "BinaryIndex-";
const std::size_t kIndexPrefixLength = sizeof kIndexPrefix - 1;

YString IndexText(unsigned long long index)
{
    return YString(kIndexPrefix) + Util::NumberToString<unsigned long long>(index);
}

[[noreturn]] void Raise(unsigned int logType, unsigned int code, unsigned int line,
                        const char* function, const YString& text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, logType, code, line, kFile,
                                function, text);
}

} // namespace

YObject::YObject()
    : m_dataGathered(false)
{
}

YObject::YObject(const YString& text)
    : m_dataGathered(false)
{
    boost::shared_ptr<YValue> value = Parse(text.c_str());
    const YObject& parsed = value->AsObject();
    if (value.use_count() == 1)
    {
        // Sole owner: the members can be taken instead of copied.
        m_members = std::move(const_cast<YObject&>(parsed).m_members);
    }
    else
    {
        m_members = parsed.m_members;
    }
}

YObject::YObject(const YObject& other)
    : m_dataGathered(false)
    , m_members(other.m_members)
{
    if (other.m_data)
        m_data = boost::make_shared<AttachmentList>(*other.m_data);
}

YObject::YObject(YObject&& other) noexcept
    : m_data(std::move(other.m_data))
    , m_dataGathered(false)
    , m_members(std::move(other.m_members))
{
    other.m_data.reset();
    other.m_members.clear();
}

YObject& YObject::operator=(const YObject& other)
{
    if (this != &other)
    {
        YObject copy(other);
        m_data = std::move(copy.m_data);
        m_members = std::move(copy.m_members);
    }
    return *this;
}

YObject& YObject::operator=(YObject&& other) noexcept
{
    if (this != &other)
    {
        m_data = std::move(other.m_data);
        m_members = std::move(other.m_members);
        other.m_data.reset();
        other.m_members.clear();
    }
    return *this;
}

YObject::~YObject() = default;

void YObject::Clear()
{
    m_members.clear();
    m_data.reset();
}

ValueType YObject::GetType(const YString& key) const
{
    const auto it = m_members.find(key);
    if (it == m_members.end() || !it->second)
        return Null;
    return it->second->GetType();
}

const boost::shared_ptr<YValue>& YObject::FindOpt(const YString& key) const
{
    static const boost::shared_ptr<YValue> s_none;
    const auto it = m_members.find(key);
    return it == m_members.end() ? s_none : it->second;
}

const boost::shared_ptr<YValue>& YObject::Find(const YString& key, unsigned int logType) const
{
    const auto it = m_members.find(key);
    if (it != m_members.end())
        return it->second;
    if (Log::IsLogEnabled(logType))
    {
        Log::YLogCtx& ctx = *Log::GetGlobalLogger()->GetThreadSpecificContext();
        ctx << Log::GetLogPrefix(*this) << "Failed to find field " << key << EndLine;
    }
    Raise(logType, ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND, __LINE__, "Find",
          "Required field missing " + key);
}

void YObject::Put(const YString& key, boost::shared_ptr<YValue> value)
{
    m_members[key] = std::move(value);
}

void YObject::Put(YString&& key, boost::shared_ptr<YValue> value)
{
    // Keys that come in order (as the writer writes them) go in at the end
    // after one comparison, without a search.
    m_members.insert_or_assign(m_members.end(), std::move(key), std::move(value));
}

void YObject::Remove(const YString& key)
{
    m_members.erase(key);
}

YObject* YObject::EditObject(const YString& key)
{
    const Members::iterator it = m_members.find(key);
    if (it == m_members.end() || !it->second->IsObject() || it->second.use_count() != 1)
        return nullptr;
    // A conversion kept from before the edit would no longer match.
    it->second->m_converted.reset();
    return const_cast<YObject*>(&it->second->AsObject());
}

YString YObject::AsString(bool pretty) const
{
    return Stringify(*this, pretty);
}

void YObject::IterateKeys(const boost::function<void(const YString&)>& function) const
{
    for (const auto& member : m_members)
    {
        Exception::RequireFunction(function);
        function(member.first);
    }
}

void YObject::Walk(YObject& object, const boost::function<void(YObject&)>& function)
{
    Exception::RequireFunction(function);
    function(object);
    for (const auto& member : object.m_members)
    {
        const ValueType type = member.second->GetType();
        if (type == Array || type == Object)
            WalkValue(*member.second, function);
    }
}

void YObject::WalkValue(const YValue& value, const boost::function<void(YObject&)>& function)
{
    if (value.GetType() == Object)
    {
        // Nested objects are reached through shared values; walking them in
        // place is how changes reach every holder of the value.
        Walk(const_cast<YObject&>(value.AsObject()), function);
    }
    else if (value.GetType() == Array)
    {
        for (const auto& element : value.AsArray())
        {
            const ValueType type = element->GetType();
            if (type == Array || type == Object)
                WalkValue(*element, function);
        }
    }
}

void YObject::IterateObjects(YObject& object, const boost::function<void(YObject&)>& function)
{
    Walk(object, function);
}

void YObject::IterateObjects(const boost::shared_ptr<YValue>& value,
                             const boost::function<void(YObject&)>& function)
{
    if (value)
        WalkValue(*value, function);
}

YObject::AttachmentListPtr YObject::GetData()
{
    AttachmentListPtr list = m_data ? m_data : boost::make_shared<AttachmentList>();
    if (m_dataGathered)
        return list;
    IterateObjects(*this, [this, &list](YObject& object) {
        if (&object != this)
            object.PrepareDataList(list);
    });
    m_data = list;
    m_dataGathered = true;
    return list;
}

void YObject::SetData(const AttachmentListPtr& list)
{
    // One walk installs the list everywhere, so deep trees cost one visit per
    // object rather than one walk per level.
    IterateObjects(*this, [&list](YObject& object) { object.m_data = list; });
}

void YObject::PrepareDataList(const AttachmentListPtr& list)
{
    // A list being gathered into must not change under the walk; received
    // lists carry only unnamed entries, which are never moved anyway.
    if (!m_data || !list || m_data == list)
        return;
    AttachmentList& own = *m_data;
    std::size_t position = 0;
    while (position < own.size())
    {
        YString text;
        const boost::shared_ptr<YValue>& member = FindOpt(own[position].first);
        if (member)
        {
            try
            {
                text = member->AsString();
            }
            catch (const Exception::YError& error)
            {
                if (IsCancel(error))
                    throw;
            }
        }
        if (text.empty())
        {
            ++position;
            continue;
        }
        Set<YString>(own[position].first, IndexText(list->size()));
        list->emplace_back(YString(), std::move(own[position].second));
        own.erase(own.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

const boost::shared_ptr<Memory::YHeap<unsigned char>>&
YObject::ResolveAttachment(const YString& key, unsigned int logType, const char* function) const
{
    const boost::shared_ptr<YValue>& value = Find(key, logType);
    if (value->GetType() != String)
    {
        if (Log::IsLogEnabled(logType))
        {
            Log::YLogCtx& ctx = *Log::GetGlobalLogger()->GetThreadSpecificContext();
            ctx << Log::GetLogPrefix(*this) << "Field was not of json-type String " << key
                << EndLine;
        }
        Raise(logType, ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND, __LINE__, function,
              "Field was not of String " + key);
    }
    const YString& text = value->AsString();
    if (text.compare(0, kIndexPrefixLength, kIndexPrefix) != 0)
        Raise(15, ZYNERR_INVALID_PARAM, __LINE__, function, "No such data index << " + text);
    const unsigned int index =
        Util::StringToNumber<unsigned int>(YString(text.substr(kIndexPrefixLength)), false, false);
    if (!m_data || index >= m_data->size())
        Raise(logType, ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND, __LINE__, function,
              "Required field missing data " + key);
    return (*m_data)[index].second;
}

Memory::YHeap<unsigned char> YObject::GetData(const YString& key, unsigned int logType)
{
    const boost::shared_ptr<Memory::YHeap<unsigned char>>& heap =
        ResolveAttachment(key, logType, "GetData");
    // An entry whose bytes were handed over reads as empty.
    if (!heap)
        return Memory::YHeap<unsigned char>();
    return std::move(*heap);
}

template <>
const Memory::YHeap<unsigned char>&
YObject::Get<Memory::YHeap<unsigned char>>(const YString& key, unsigned int logType) const
{
    // The lookup logs what it finds wrong itself; there is no second log line.
    const boost::shared_ptr<Memory::YHeap<unsigned char>>& heap =
        ResolveAttachment(key, logType, "Get");
    // An entry whose bytes were handed over reads as empty.
    static const Memory::YHeap<unsigned char> s_empty;
    return heap ? *heap : s_empty;
}

template <>
boost::shared_ptr<YValue>
YObject::SetAs<Memory::YHeap<unsigned char>>(const YString& key, Memory::YHeap<unsigned char> value)
{
    if (!m_data)
        m_data = boost::make_shared<AttachmentList>();
    boost::shared_ptr<YValue> reference = YValue::Create<YString>(IndexText(m_data->size()));
    Put(key, reference);
    m_data->emplace_back(key, boost::make_shared<Memory::YHeap<unsigned char>>(std::move(value)));
    return reference;
}

template <>
const YString& YObject::ReadAs<YString>(const YValue& value)
{
    return value.AsString();
}

template <>
const YObject& YObject::ReadAs<YObject>(const YValue& value)
{
    if (value.GetType() == Array && value.AsArray().empty())
        return value.Get<YObject>();
    return value.AsObject();
}

template <>
const YArray& YObject::ReadAs<YArray>(const YValue& value)
{
    return value.AsArray();
}

void YObject::LogReadFailure(const Exception::YError& error, unsigned int logType) const
{
    if (!Log::IsLogEnabled(logType))
        return;
    Log::YLogCtx& ctx = *Log::GetGlobalLogger()->GetThreadSpecificContext();
    ctx << Log::GetLogPrefix(*this) << error << EndLine;
}

bool YObject::IsCancel(const Exception::YError& error)
{
    return error.GetCcode() == ZYNERR_OPERATOR_CANCEL;
}

} // namespace JSON
} // namespace Zyn
