#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/YAttachment.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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
    // The members, read in the order of their keys' bytes. They lie in one
    // array as two sorted runs, each key in one of them: the main run, and
    // behind it a short run of keys that came out of order into a large
    // object. Lookups search both runs, iteration merges them, and the short
    // run joins the main one once its length passes the square root of the
    // main run's, so that filling a large object in any key order costs
    // about n * sqrt(n) moves instead of n * n. A parsed object has one run.
    class Members
    {
    public:
        // Names are held as plain byte strings: a member takes six words.
        typedef std::pair<std::string, boost::shared_ptr<YValue>> value_type;
        // The members of a parsed object lie in the parse's slabs.
        typedef std::vector<value_type, Memory::YSlabArrayAllocator<value_type>> Items;

        class const_iterator
        {
        public:
            typedef std::forward_iterator_tag iterator_category;
            typedef Members::value_type value_type;
            typedef std::ptrdiff_t difference_type;
            typedef const value_type* pointer;
            typedef const value_type& reference;

            const_iterator() = default;
            reference operator*() const { return *Current(); }
            pointer operator->() const { return Current(); }
            const_iterator& operator++()
            {
                if (TakesMain())
                    ++m_main;
                else
                    ++m_tail;
                return *this;
            }
            const_iterator operator++(int)
            {
                const_iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const const_iterator& other) const
            {
                return m_main == other.m_main && m_tail == other.m_tail;
            }
            bool operator!=(const const_iterator& other) const { return !(*this == other); }

        private:
            friend class Members;
            const_iterator(const value_type* main, const value_type* mainEnd,
                           const value_type* tail, const value_type* tailEnd)
                : m_main(main)
                , m_mainEnd(mainEnd)
                , m_tail(tail)
                , m_tailEnd(tailEnd)
            {
            }
            bool TakesMain() const
            {
                return m_tail == m_tailEnd ||
                       (m_main != m_mainEnd && static_cast<const std::string&>(m_main->first) <
                                                   static_cast<const std::string&>(m_tail->first));
            }
            const value_type* Current() const { return TakesMain() ? m_main : m_tail; }

            const value_type* m_main = nullptr;
            const value_type* m_mainEnd = nullptr;
            const value_type* m_tail = nullptr;
            const value_type* m_tailEnd = nullptr;
        };
        typedef const_iterator iterator;

        Members() = default;
        Members(const Members&) = default;
        Members& operator=(const Members&) = default;
        // The source is left empty.
        Members(Members&& other) noexcept
            : m_items(std::move(other.m_items))
            , m_sorted(other.m_sorted)
        {
            other.Clear();
        }
        Members& operator=(Members&& other) noexcept
        {
            if (this != &other)
            {
                m_items = std::move(other.m_items);
                m_sorted = other.m_sorted;
                other.Clear();
            }
            return *this;
        }

        const_iterator begin() const
        {
            const value_type* const first = m_items.data();
            return const_iterator(first, first + m_sorted, first + m_sorted,
                                  first + m_items.size());
        }
        const_iterator end() const
        {
            const value_type* const first = m_items.data();
            return const_iterator(first + m_sorted, first + m_sorted, first + m_items.size(),
                                  first + m_items.size());
        }
        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }

    private:
        friend class YObject;
        friend class YValue;

        // The member of key, or nullptr.
        value_type* Locate(const std::string& key);
        const value_type* Locate(const std::string& key) const
        {
            return const_cast<Members*>(this)->Locate(key);
        }
        void Put(std::string&& key, boost::shared_ptr<YValue>&& value);
        void Remove(const std::string& key);
        void Clear() noexcept
        {
            m_items.clear();
            m_sorted = 0;
        }
        // Takes members in any order; of equal keys the last one stays.
        void Adopt(Items&& items);

        Items m_items;
        // Length of the main run, at the front of m_items.
        std::size_t m_sorted = 0;
    };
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
