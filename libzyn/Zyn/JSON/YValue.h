#pragma once

#include "Zyn/JSON/ValueType.h"
#include "Zyn/Memory/AllocateShared.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/String/YString.h"
#include "Zyn/Type/YAny.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zyn
{
namespace JSON
{

class YObject;
class YValue;
} // namespace JSON
namespace File
{
class YPath;
}
namespace Time
{
class YDuration;
}
namespace JSON
{

// The elements of a JSON array, in document order; never empty pointers.
typedef std::vector<boost::shared_ptr<YValue>> YArray;

namespace Detail
{

// The template argument of a setter that was left to deduction.
struct Deduced
{
};

// The type a setter stores: the one named, or the argument's own. unsigned
// long travels as a string of digits, but uint64_t and size_t are unsigned long
// here, so that form is reached only with unsigned long named as the template
// argument: a deduced unsigned long (a size() handed to a setter) does not
// compile. Numbers that are numbers on the wire are unsigned long long.
template <typename Named, typename Given>
struct StoredType
{
    typedef Named type;
};
template <typename Given>
struct StoredType<Deduced, Given>
{
    typedef typename std::decay<Given>::type type;
    static_assert(!std::is_same<type, unsigned long>::value,
                  "a deduced unsigned long (uint64_t, size_t) has no JSON form: name unsigned "
                  "long for its string form or use unsigned long long for a number");
};

// Keeps T out of deduction: YValue::Create is always called with T named.
template <typename T>
struct Named
{
    typedef T type;
};

// Raise code 164 (type 0, log type 15) from the JSON value code.
[[noreturn]] void RaiseDecodeFailure(unsigned int line, const char* function, const char* text);

} // namespace Detail

// One node of a JSON document: null, string, boolean, unsigned 64-bit number,
// array or object. The type and payload are fixed when the value is made;
// values are handled through shared pointers and are read-only once built,
// except for the conversion cache filled by Get (see Get).
class YValue : public Zyn::Foundation::ISharedFromThis<YValue>
{
public:
    // A null value.
    YValue();
    // Copies type and payload (one level deep: arrays and objects share their
    // children); the conversion cache stays empty.
    YValue(const YValue& other);
    // Takes the payload; the source keeps its type with an empty payload.
    YValue(YValue&& other) noexcept;
    YValue& operator=(const YValue&) = delete;
    YValue& operator=(YValue&&) = delete;
    virtual ~YValue();

    static YValue FromArray(YArray elements);
    static YValue FromObject(YObject object);
    static YValue FromBool(bool value);
    static YValue FromNumber(unsigned long long value);
    static YValue FromString(YString text);

    ValueType GetType() const { return m_type; }
    bool IsNull() const { return m_type == Null; }
    bool IsString() const { return m_type == String; }
    bool IsBool() const { return m_type == Bool; }
    bool IsNumber() const { return m_type == Number; }
    bool IsArray() const { return m_type == Array; }
    bool IsObject() const { return m_type == Object; }

    // References into the payload. YError 58 "Unable to cast " when the
    // payload is of another type or empty (a moved-from value).
    const YString& AsString() const;
    const bool& AsBool() const;
    const unsigned long long& AsNumber() const;
    const YArray& AsArray() const;
    const YObject& AsObject() const;

    // JSON text of the value: compact, or indented with TABs when pretty.
    YString Stringify(bool pretty) const;
    // The quoted, escaped, pure-ASCII form of a text (up to its first NUL).
    // Characters outside ASCII are written as \u escapes of their code points;
    // a byte that is not part of well-formed UTF-8 is written as \uDC80-\uDCFF
    // (0xDC00 plus the byte), which Parse reads back as that byte, so every
    // byte string without NUL comes back unchanged.
    static YString StringifyString(const YString& text);
    // Appends the indented form of value at nesting depth to out.
    static void PrettifyObjectHelper(const YValue& value, YString& out, int depth);
    // Parses one value at *cursor and leaves *cursor just after it. Raises
    // YError 164 on malformed text (nesting deeper than 512 included) and 68
    // when the calling thread is told to terminate.
    static boost::shared_ptr<YValue> Parse(const char** cursor);

    // A new shared value made from value, T always named: strings, objects and
    // arrays as themselves, bool as a boolean, unsigned int, unsigned long long
    // and a duration (its nanoseconds) as numbers; unsigned long, int and other
    // numbers as their decimal text; paths as their text; an object of a class
    // derived from YObject (a command) as its JSON text; a std::vector as an
    // array of its elements' forms; any other type as the string of
    // Zyn::Util::ToString. A text form that fails to parse (126) is raised as
    // 164 "Unable to convert json type to string".
    template <typename T>
    static boost::shared_ptr<YValue> Create(typename Detail::Named<T>::type value);

    // The value converted to T (see the instances for the accepted types).
    // YError 164 for a JSON type that T does not accept; conversion failures
    // of text are raised by the text conversions (126, or 111 for values that
    // do not fit T).
    template <typename T>
    T Convert() const;

    // Convert<T>() done once and kept; the reference stays valid while the
    // value lives. The cache holds one result: a later Get for another type
    // fails with YError 58. Not synchronised: the first Get of a shared value
    // must finish before other threads read it.
    template <typename T>
    const T& Get() const
    {
        if (!m_converted)
            m_converted.reset(new Type::YAny(Convert<T>()));
        return m_converted->Cast<T>();
    }

    // While one lives on a thread, the live-value changes of that thread are
    // gathered and added to the statistic when the outermost one ends,
    // instead of one atomic step on the process-wide counter per value: for
    // a thread that builds many values while others build and drop theirs.
    // While no thread is inside one, the statistic is exact.
    class LiveCountBatch
    {
    public:
        LiveCountBatch() noexcept;
        ~LiveCountBatch();
        LiveCountBatch(const LiveCountBatch&) = delete;
        LiveCountBatch& operator=(const LiveCountBatch&) = delete;
    };

private:
    friend class YObject;
    // Made by the makers and the parser only, so that type and payload agree.
    struct Key
    {
    };

public:
    // The payload of type's kind made from payload.
    template <typename T>
    YValue(Key, ValueType type, T&& payload)
        : m_type(type)
        , m_held(true)
    {
        Hold(std::forward<T>(payload));
        CountMade();
    }

private:
    // A new shared value made from args, in a block from the per-thread node
    // cache that holds the reference counts and the value alone.
    template <typename... Args>
    static boost::shared_ptr<YValue> Make(Args&&... args)
    {
        return Memory::AllocateSharedCompact<YValue>(Memory::YCachingAllocator<YValue>(),
                                                     std::forward<Args>(args)...);
    }
    // Store the payload: numbers and booleans in the value, texts, arrays and
    // objects in a block of their own from the node cache.
    void Hold(bool value) noexcept { m_payload.flag = value; }
    void Hold(unsigned long long value) noexcept { m_payload.number = value; }
    void Hold(YString&& text);
    void Hold(YArray&& elements);
    void Hold(YObject&& object);
    // Drops the payload (whatever the type holds) and marks it empty.
    void Release() noexcept;
    // The payload of this type; YError 58 "Unable to cast " when it is
    // empty or the value is of another type.
    [[noreturn]] static void RaiseCastFailure();
    // Adds one to the live-value statistic (or to the open batch).
    static void CountMade() noexcept;
    template <typename T>
    static boost::shared_ptr<YValue> CreateFromText(const T& value);
    static boost::shared_ptr<YValue> CreateString(YString&& text);
    struct ParseState;
    static boost::shared_ptr<YValue> ParseValue(const char** cursor, ParseState& state,
                                                unsigned int depth);

    // The conversion cache, made by the first Get: most values are never
    // converted, and an empty holder would take as much room as the payload.
    mutable std::unique_ptr<Type::YAny> m_converted;
    ValueType m_type;
    // False for null and for a value whose payload was moved out.
    bool m_held;
    // One word: a value of a large document costs its block and, for texts,
    // arrays and objects, the payload's own block.
    union Payload
    {
        bool flag;
        unsigned long long number;
        YString* text;
        YArray* elements;
        YObject* object;
    } m_payload;
};

template <>
bool YValue::Convert<bool>() const;
template <>
unsigned int YValue::Convert<unsigned int>() const;
template <>
unsigned long long YValue::Convert<unsigned long long>() const;
// A string read as an unsigned decimal number (YError 111 for other text, a
// sign included); YError 164 "Unable to convert json type to string" for any
// other JSON type, a number included.
template <>
unsigned long YValue::Convert<unsigned long>() const;
template <>
YString YValue::Convert<YString>() const;
template <>
YObject YValue::Convert<YObject>() const;

template <>
boost::shared_ptr<YValue> YValue::Create<YString>(YString value);
template <>
boost::shared_ptr<YValue> YValue::Create<YObject>(YObject value);
template <>
boost::shared_ptr<YValue> YValue::Create<YArray>(YArray value);
template <>
boost::shared_ptr<YValue> YValue::Create<bool>(bool value);
template <>
boost::shared_ptr<YValue> YValue::Create<unsigned int>(unsigned int value);
template <>
boost::shared_ptr<YValue> YValue::Create<unsigned long long>(unsigned long long value);
template <>
boost::shared_ptr<YValue> YValue::Create<Time::YDuration>(Time::YDuration value);
template <>
boost::shared_ptr<YValue> YValue::Create<File::YPath>(File::YPath value);
// A string gives the path of its text; YError 164 "JSON type cannot be
// converted to File::YPath" for any other type.
template <>
File::YPath YValue::Convert<File::YPath>() const;

} // namespace JSON
} // namespace Zyn

#include "Zyn/JSON/YValueConvert.h"
