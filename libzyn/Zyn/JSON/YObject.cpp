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

#include <algorithm>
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

const std::string& KeyOf(const YObject::Members::value_type& member)
{
    return member.first;
}

bool KeyBelow(const YObject::Members::value_type& member, const std::string& key)
{
    return KeyOf(member) < key;
}

bool MemberBelow(const YObject::Members::value_type& a, const YObject::Members::value_type& b)
{
    return KeyOf(a) < KeyOf(b);
}

// Objects smaller than this take a key that comes out of order into place
// at once: moving their few members costs less than a second run.
constexpr std::size_t kInPlaceMembers = 32;

} // namespace

YObject::Members::value_type* YObject::Members::Locate(const std::string& key)
{
    value_type* const first = m_items.data();
    value_type* const split = first + m_sorted;
    value_type* const last = first + m_items.size();
    value_type* found = std::lower_bound(first, split, key, KeyBelow);
    if (found != split && KeyOf(*found) == key)
        return found;
    if (split == last)
        return nullptr;
    found = std::lower_bound(split, last, key, KeyBelow);
    return found != last && KeyOf(*found) == key ? found : nullptr;
}

void YObject::Members::Put(std::string&& key, boost::shared_ptr<YValue>&& value)
{
    const std::size_t size = m_items.size();
    // Keys that come in order (as the writer writes them) go in at the end
    // after one comparison, without a search.
    if (m_sorted == size && (size == 0 || KeyOf(m_items.back()) < key))
    {
        m_items.emplace_back(std::move(key), std::move(value));
        ++m_sorted;
        return;
    }
    value_type* const first = m_items.data();
    value_type* const split = first + m_sorted;
    value_type* const inMain = std::lower_bound(first, split, key, KeyBelow);
    if (inMain != split && KeyOf(*inMain) == key)
    {
        inMain->second = std::move(value);
        return;
    }
    if (m_sorted == size && size < kInPlaceMembers)
    {
        m_items.emplace(m_items.begin() + (inMain - first), std::move(key), std::move(value));
        ++m_sorted;
        return;
    }
    value_type* const last = first + size;
    value_type* const inTail = std::lower_bound(split, last, key, KeyBelow);
    if (inTail != last && KeyOf(*inTail) == key)
    {
        inTail->second = std::move(value);
        return;
    }
    m_items.emplace(m_items.begin() + (inTail - first), std::move(key), std::move(value));
    const std::size_t tail = m_items.size() - m_sorted;
    if (tail * tail > m_sorted)
    {
        const auto begin = m_items.begin();
        std::inplace_merge(begin, begin + static_cast<std::ptrdiff_t>(m_sorted), m_items.end(),
                           MemberBelow);
        m_sorted = m_items.size();
    }
}

void YObject::Members::Remove(const std::string& key)
{
    value_type* const member = Locate(key);
    if (member == nullptr)
        return;
    const std::size_t index = static_cast<std::size_t>(member - m_items.data());
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < m_sorted)
        --m_sorted;
}

void YObject::Members::Adopt(Items&& items)
{
    m_items = std::move(items);
    m_sorted = m_items.size();
    bool ordered = true;
    for (std::size_t i = 1; i < m_items.size() && ordered; ++i)
        ordered = KeyOf(m_items[i - 1]) < KeyOf(m_items[i]);
    if (ordered)
        return;
    // Of equal keys the one read last stays, as if each had been put in turn.
    std::stable_sort(m_items.begin(), m_items.end(), MemberBelow);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_items.size(); ++i)
    {
        if (i + 1 < m_items.size() && KeyOf(m_items[i]) == KeyOf(m_items[i + 1]))
            continue;
        if (kept != i)
            m_items[kept] = std::move(m_items[i]);
        ++kept;
    }
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(kept), m_items.end());
    m_sorted = kept;
}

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
    }
    return *this;
}

YObject::~YObject() = default;

void YObject::Clear()
{
    m_members.Clear();
    m_data.reset();
}

ValueType YObject::GetType(const YString& key) const
{
    const Members::value_type* const member = m_members.Locate(key);
    if (member == nullptr || !member->second)
        return Null;
    return member->second->GetType();
}

const boost::shared_ptr<YValue>& YObject::FindOpt(const YString& key) const
{
    static const boost::shared_ptr<YValue> s_none;
    const Members::value_type* const member = m_members.Locate(key);
    return member == nullptr ? s_none : member->second;
}

const boost::shared_ptr<YValue>& YObject::Find(const YString& key, unsigned int logType) const
{
    if (const Members::value_type* const member = m_members.Locate(key))
        return member->second;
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
    if (Members::value_type* const member = m_members.Locate(key))
        member->second = std::move(value);
    else
        m_members.Put(std::string(key), std::move(value));
}

void YObject::Put(YString&& key, boost::shared_ptr<YValue> value)
{
    m_members.Put(std::move(static_cast<std::string&>(key)), std::move(value));
}

void YObject::Remove(const YString& key)
{
    m_members.Remove(key);
}

YObject* YObject::EditObject(const YString& key)
{
    Members::value_type* const member = m_members.Locate(key);
    if (member == nullptr || !member->second->IsObject() || member->second.use_count() != 1)
        return nullptr;
    // A conversion kept from before the edit would no longer match.
    member->second->m_converted.reset();
    return const_cast<YObject*>(&member->second->AsObject());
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
        function(YString(member.first));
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
