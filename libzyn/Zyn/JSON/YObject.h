#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/YAttachment.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <utility>

namespace Zyn
{
namespace JSON
{

// A JSON object: members ordered by the bytes of their keys, values shared
// with copies of the object, and an optional shared list of binary
// attachments that members name with the text "BinaryIndex-<n>". Not
// synchronised: an object and every object sharing its values is used by one
// thread at a time.
class YObject
{
public:
    // Member nodes come from the per-thread node cache, as values do.
    typedef std::map<YString, boost::shared_ptr<YValue>, std::less<YString>,
                     Memory::YCachingAllocator<std::pair<const YString, boost::shared_ptr<YValue>>>>
        Members;
    typedef boost::shared_ptr<AttachmentList> AttachmentListPtr;

    YObject();
    // Parses text; YError 164 when it is not JSON, 58 when it is not an object.
    explicit YObject(const YString& text);
    // Members shared, attachment list copied (bytes shared), not gathered.
    YObject(const YObject& other);
    // Takes members and list; the source is left empty. Not gathered.
    YObject(YObject&& other) noexcept;
    YObject& operator=(const YObject& other);
    YObject& operator=(YObject&& other) noexcept;
    virtual ~YObject();

    // Removes all members and the list; the gathered mark stays.
    void Clear();

    // Type of the member's value; Null when absent.
    ValueType GetType(const YString& key) const;
    // The member's value, or a process-wide empty pointer when absent.
    const boost::shared_ptr<YValue>& FindOpt(const YString& key) const;
    // The member's value; an absent member is logged under logType and raised
    // as YError 59 "Required field missing <key>".
    const boost::shared_ptr<YValue>& Find(const YString& key, unsigned int logType) const;
    // Inserts or replaces a member. value must not be empty.
    void Put(const YString& key, boost::shared_ptr<YValue> value);
    void Put(YString&& key, boost::shared_ptr<YValue> value);
    // Removes a member when present.
    void Remove(const YString& key);
    // The object of member key for editing in place, or nullptr when the
    // member is absent, is not a JSON object, or its value is held anywhere
    // else as well (a copy of this object, a caller's pointer): such a value
    // must be replaced, not changed, so that other holders keep what they saw.
    // The value's kept conversion is dropped.
    YObject* EditObject(const YString& key);

    bool Empty() const { return m_members.empty(); }
    unsigned long long Size() const { return m_members.size(); }
    const Members& GetMembers() const { return m_members; }

    // JSON text of the object, compact or indented (the text of an object value
    // holding a copy of it, written without making the copy).
    YString AsString(bool pretty) const;
    operator YString() const { return AsString(false); }

    // Calls function with each key in key order. An empty function raises
    // YError 111 when there is at least one member.
    void IterateKeys(const boost::function<void(const YString&)>& function) const;
    // Depth-first, pre-order walk over object and every object nested in its
    // members and arrays. An empty function raises YError 111.
    static void IterateObjects(YObject& object, const boost::function<void(YObject&)>& function);
    static void IterateObjects(const boost::shared_ptr<YValue>& value,
                               const boost::function<void(YObject&)>& function);

    // Gathers the attachments of nested objects behind this object's own into
    // one list, renumbering their references, and returns it. Done once: a
    // gathered object returns its list unchanged.
    AttachmentListPtr GetData();
    // Installs a received list on this object and every nested object.
    void SetData(const AttachmentListPtr& list);
    // Moves this object's referenced attachments to the end of list and
    // rewrites their references to the new positions.
    void PrepareDataList(const AttachmentListPtr& list);
    // Resolves the member's "BinaryIndex-<n>" reference and takes the bytes out
    // of the list (a second read gets an empty buffer). YError 59 for a missing
    // or non-text member or an index beyond the list, 58 for another text.
    Memory::YHeap<unsigned char> GetData(const YString& key, unsigned int logType);
    const AttachmentListPtr& GetAttachments() const { return m_data; }
    bool IsGathered() const { return m_dataGathered; }

    // Typed read of a required member; failures are logged under logType and
    // raised again. Strings, arrays and objects are read in place, other
    // types converted once and cached in the value (see YValue::Get).
    template <typename T>
    const T& Get(const YString& key, unsigned int logType) const;
    // Typed read of an optional member: defaultValue when it is absent or
    // cannot be read as T (cancellation, code 68, is raised).
    template <typename T>
    const T& GetOpt(const YString& key, const T& defaultValue) const;
    // Stores YValue::Create<T>(value) under key and returns the stored value.
    // T is the named template argument, or the argument's own type when it is
    // left to deduction (a deduced unsigned long does not compile: see
    // Detail::StoredType). A byte buffer is added as an attachment and the
    // member names it ("BinaryIndex-" and its number).
    template <typename T = Detail::Deduced, typename U>
    boost::shared_ptr<YValue> Set(const YString& key, U value);

private:
    friend class YValue;

    template <typename T>
    static const T& ReadAs(const YValue& value);
    template <typename T>
    boost::shared_ptr<YValue> SetAs(const YString& key, T value);
    void LogReadFailure(const Exception::YError& error, unsigned int logType) const;
    static bool IsCancel(const Exception::YError& error);
    // The list entry's bytes that the member's reference names; an empty
    // pointer once they have been handed over.
    const boost::shared_ptr<Memory::YHeap<unsigned char>>&
    ResolveAttachment(const YString& key, unsigned int logType, const char* function) const;
    static void Walk(YObject& object, const boost::function<void(YObject&)>& function);
    static void WalkValue(const YValue& value, const boost::function<void(YObject&)>& function);

    AttachmentListPtr m_data;
    bool m_dataGathered;
    Members m_members;
};

template <typename T>
const T& YObject::ReadAs(const YValue& value)
{
    return value.Get<T>();
}
template <>
const YString& YObject::ReadAs<YString>(const YValue& value);
template <>
const YObject& YObject::ReadAs<YObject>(const YValue& value);
template <>
const YArray& YObject::ReadAs<YArray>(const YValue& value);

template <typename T>
const T& YObject::Get(const YString& key, unsigned int logType) const
{
    try
    {
        return ReadAs<T>(*Find(key, logType));
    }
    catch (const Exception::YError& error)
    {
        LogReadFailure(error, logType);
        throw;
    }
}

template <typename T>
const T& YObject::GetOpt(const YString& key, const T& defaultValue) const
{
    const boost::shared_ptr<YValue>& value = FindOpt(key);
    if (!value)
        return defaultValue;
    try
    {
        return ReadAs<T>(*value);
    }
    catch (const Exception::YError& error)
    {
        if (IsCancel(error))
            throw;
        return defaultValue;
    }
}

template <typename T, typename U>
boost::shared_ptr<YValue> YObject::Set(const YString& key, U value)
{
    typedef typename Detail::StoredType<T, U>::type Stored;
    Stored stored = std::move(value);
    return SetAs<Stored>(key, std::move(stored));
}

template <typename T>
boost::shared_ptr<YValue> YObject::SetAs(const YString& key, T value)
{
    boost::shared_ptr<YValue> created = YValue::Create<T>(std::move(value));
    Put(key, created);
    return created;
}

template <>
const Memory::YHeap<unsigned char>&
YObject::Get<Memory::YHeap<unsigned char>>(const YString& key, unsigned int logType) const;
template <>
boost::shared_ptr<YValue>
YObject::SetAs<Memory::YHeap<unsigned char>>(const YString& key,
                                             Memory::YHeap<unsigned char> value);

} // namespace JSON
} // namespace Zyn
