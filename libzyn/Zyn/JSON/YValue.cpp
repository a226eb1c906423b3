/*
 * Builds, copies, moves and destroys JSON values and converts them to C++ types. A value is a type
 * tag, a held mark and one word, which is either the scalar itself or a pointer to a block that
 * this value alone owns. Constructors fill that word, Release frees it, and the As readers check
 * both tag and mark before touching it. The Convert instances read through those readers, so an
 * emptied value raises an error instead of following a null pointer. Each constructor ends by
 * counting the value and the destructor takes it off again, through a per-thread delta while a
 * batch is open.
 */
#include "Zyn/JSON/YValue.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

#include <new>
#include <stdexcept>

namespace Zyn
{
namespace JSON
{

namespace
{

// A value is the counts' neighbour in a block of 64 bytes.
static_assert(sizeof(YValue) <= 48, "a JSON value takes six words");

// A payload of its own block from the node cache (the parse's slabs while
// one runs), made from source.
template <typename T>
T* MakePayload(T&& source)
{
    Memory::YCachingAllocator<T> allocator;
    T* const payload = allocator.allocate(1);
    ::new (static_cast<void*>(payload)) T(std::move(source));
    return payload;
}

template <typename T>
T* CopyPayload(const T& source)
{
    // Whichever allocator object hands out the block, DropPayload gives it back through a fresh
    // one, so the payload type and the count of 1 must match on both sides.
    Memory::YCachingAllocator<T> allocator;
    T* const payload = allocator.allocate(1);
    try
    {
        ::new (static_cast<void*>(payload)) T(source);
    }
    catch (...)
    {
        // Copying a text or a container can throw, and nothing owns the raw block yet, so it is
        // returned here before the error goes on.
        allocator.deallocate(payload, 1);
        throw;
    }
    return payload;
}

template <typename T>
void DropPayload(T* payload) noexcept
{
    // The object was built by placement new, so its destructor is called by hand before the memory
    // goes back.
    payload->~T();
    Memory::YCachingAllocator<T>().deallocate(payload, 1);
}

const char* const kFile = "libzyn/Zyn/JSON/YValue";

Stats::YStatCounter& LiveValues()
{
    // The counter is looked up on the first call only; later calls reuse the reference.
    static Stats::YStatCounter& counter = Stats::Get(Stats::json_current);
    return counter;
}

// Changes of the live-value statistic that this thread has made while it
// builds or drops a tree of values. They reach the process-wide counter in
// one step when the outermost build or drop ends, instead of one atomic step
// per value; while no thread is inside one, the counter is exact.
struct YLiveDelta
{
    // Number of batches open on this thread. Anything but zero sends counts to delta instead of
    // the shared counter.
    unsigned int depth;
    // Values made minus values destroyed, modulo 2^64.
    unsigned long long delta;
};
// Initial-exec: read on every value's destruction, without a call to find
// the library's thread storage. Trivially destructible: values dropped late
// in the thread's end still find it.
__attribute__((tls_model("initial-exec"))) thread_local YLiveDelta t_live = {0, 0};

void CountDestroyed() noexcept
{
    // The delta may pass below zero and wrap: two values made and five destroyed leave 2^64 - 3,
    // which lowers a 64-bit counter by 3 when added.
    if (t_live.depth != 0)
        --t_live.delta;
    else
        --LiveValues();
}

} // namespace

YValue::LiveCountBatch::LiveCountBatch() noexcept
{
    ++t_live.depth;
}

YValue::LiveCountBatch::~LiveCountBatch()
{
    // An inner batch only lowers the depth; its changes stay in delta for the outermost one. A net
    // change of zero leaves the shared counter untouched.
    if (--t_live.depth == 0 && t_live.delta != 0)
    {
        LiveValues().Add(t_live.delta);
        t_live.delta = 0;
    }
}

namespace Detail
{

void RaiseDecodeFailure(unsigned int line, const char* function, const char* text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_JSON_DECODE_FAILURE,
                                line, kFile, function, YString(text));
}

} // namespace Detail

YValue::YValue()
    : m_type(Null)
    , m_held(false)
{
    m_payload.number = 0;
    CountMade();
}

YValue::YValue(const YValue& other)
    : Zyn::Foundation::ISharedFromThis<YValue>()
    , m_type(other.m_type)
    , m_held(other.m_held)
{
    // Gives the word a defined value even when the source holds nothing, as with null or a
    // moved-from value.
    m_payload.number = 0;
    if (m_held)
    {
        switch (m_type)
        {
        case String:
            m_payload.text = CopyPayload(*other.m_payload.text);
            break;
        case Array:
            m_payload.elements = CopyPayload(*other.m_payload.elements);
            break;
        case Object:
            m_payload.object = CopyPayload(*other.m_payload.object);
            break;
        default:
            // Booleans and numbers live in the word itself, so copying the union is enough.
            m_payload = other.m_payload;
            break;
        }
    }
    // Counted last: if copying the payload throws, the destructor does not run for this value, and
    // no count is left behind.
    CountMade();
}

YValue::YValue(YValue&& other) noexcept
    : Zyn::Foundation::ISharedFromThis<YValue>()
    , m_type(other.m_type)
    , m_held(other.m_held)
    , m_payload(other.m_payload)
{
    // Clearing the mark keeps the source's destructor from freeing the block that now belongs to
    // the new value. The source is still counted until it is destroyed itself.
    other.m_held = false;
    other.m_payload.number = 0;
    CountMade();
}

// The constructor has already set the type and the held mark. Should the allocation throw, the
// destructor is not run, so the unset pointer is not released.
void YValue::Hold(YString&& text)
{
    m_payload.text = MakePayload(std::move(text));
}

void YValue::Hold(YArray&& elements)
{
    m_payload.elements = MakePayload(std::move(elements));
}

void YValue::Hold(YObject&& object)
{
    m_payload.object = MakePayload(std::move(object));
}

void YValue::Release() noexcept
{
    if (!m_held)
        return;
    // Cleared first, so a second call returns at once.
    m_held = false;
    switch (m_type)
    {
    case String:
        DropPayload(m_payload.text);
        break;
    case Array:
        DropPayload(m_payload.elements);
        break;
    case Object:
        DropPayload(m_payload.object);
        break;
    default:
        break;
    }
    m_payload.number = 0;
}

void YValue::RaiseCastFailure()
{
    // The holder's own failure, as a cast of an empty holder raises it.
    static_cast<const Type::YAny&>(Type::YAny()).Cast<YString>();
    // Not reached while the cast above throws; it keeps the [[noreturn]] promise for the readers,
    // which return nothing on that path.
    throw std::logic_error("unreachable");
}

void YValue::CountMade() noexcept
{
    if (t_live.depth != 0)
        ++t_live.delta;
    else
        ++LiveValues();
}

YValue::~YValue()
{
    // Scalars have no children to gather, and inside an open batch the outer one already collects,
    // so neither needs its own.
    if (t_live.depth == 0 && (m_type == Array || m_type == Object))
    {
        // The outermost container of a drop: its whole tree is counted in one step.
        const LiveCountBatch batch;
        // The batch must be open before the children go. Dropping an array that is the sole holder
        // of three strings gives a delta of minus 4, the array included, added once when the batch
        // closes on return.
        Release();
        CountDestroyed();
        return;
    }
    Release();
    CountDestroyed();
}

YValue YValue::FromArray(YArray elements)
{
    return YValue(Key(), Array, std::move(elements));
}

YValue YValue::FromObject(YObject object)
{
    return YValue(Key(), Object, std::move(object));
}

YValue YValue::FromBool(bool value)
{
    return YValue(Key(), Bool, value);
}

YValue YValue::FromNumber(unsigned long long value)
{
    return YValue(Key(), Number, value);
}

YValue YValue::FromString(YString text)
{
    return YValue(Key(), String, std::move(text));
}

const YString& YValue::AsString() const
{
    // The tag alone is not enough: a moved-from string keeps its type but has no text.
    if (m_type != String || !m_held)
        RaiseCastFailure();
    return *m_payload.text;
}

const bool& YValue::AsBool() const
{
    if (m_type != Bool || !m_held)
        RaiseCastFailure();
    return m_payload.flag;
}

const unsigned long long& YValue::AsNumber() const
{
    if (m_type != Number || !m_held)
        RaiseCastFailure();
    return m_payload.number;
}

const YArray& YValue::AsArray() const
{
    if (m_type != Array || !m_held)
        RaiseCastFailure();
    return *m_payload.elements;
}

const YObject& YValue::AsObject() const
{
    if (m_type != Object || !m_held)
        RaiseCastFailure();
    return *m_payload.object;
}

boost::shared_ptr<YValue> YValue::CreateString(YString&& text)
{
    return Make(Key(), String, std::move(text));
}

template <>
bool YValue::Convert<bool>() const
{
    switch (m_type)
    {
    case Bool:
        return AsBool();
    case Number:
        return AsNumber() != 0;
    case String:
    {
        const YString& text = AsString();
        // Empty text is refused here with the decode failure, without reaching the text
        // conversion.
        if (text.empty())
            break;
        return Util::StringToNumber<bool>(text, false, false);
    }
    default:
        break;
    }
    Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert bool");
}

template <>
unsigned int YValue::Convert<unsigned int>() const
{
    switch (m_type)
    {
    case Bool:
        return AsBool() ? 1u : 0u;
    case Number:
        // A stored number has 64 bits and may not fit: a plain cast would turn 4294967296 into 0.
        return Util::NumericCast<unsigned int>(AsNumber());
    case String:
        return Util::StringToNumber<unsigned int>(AsString(), false, false);
    default:
        break;
    }
    Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert uint32_t");
}

template <>
unsigned long long YValue::Convert<unsigned long long>() const
{
    switch (m_type)
    {
    case Bool:
        return AsBool() ? 1u : 0u;
    case Number:
        return AsNumber();
    case String:
        return Util::StringToNumber<unsigned long long>(AsString(), false, false);
    default:
        break;
    }
    Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert uint64_t");
}

template <>
unsigned long YValue::Convert<unsigned long>() const
{
    // Stricter than the unsigned long long instance: numbers and booleans are turned away, and
    // only text such as "7" is read.
    if (m_type != String)
        Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert json type to string");
    return Util::LexicalCast<unsigned long>(static_cast<const std::string&>(AsString()));
}

template <>
File::YPath YValue::Convert<File::YPath>() const
{
    if (m_type != String)
        Detail::RaiseDecodeFailure(__LINE__, "Convert",
                                   "JSON type cannot be converted to File::YPath");
    return File::YPath(YString(AsString()));
}

template <>
YString YValue::Convert<YString>() const
{
    if (m_type != String)
        Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert json type to string");
    return AsString();
}

// An empty array stands for an empty object (peers write [] for {}).
template <>
YObject YValue::Convert<YObject>() const
{
    if (m_type == Array && AsArray().empty())
        return YObject();
    // A null, a scalar or a non-empty array ends in the cast failure of AsObject, not in the
    // decode failure the other instances raise. The returned copy shares its member values with
    // this one.
    return AsObject();
}

template <>
boost::shared_ptr<YValue> YValue::Create<YString>(YString value)
{
    return CreateString(std::move(value));
}

template <>
boost::shared_ptr<YValue> YValue::Create<YObject>(YObject value)
{
    return Make(Key(), Object, std::move(value));
}

template <>
boost::shared_ptr<YValue> YValue::Create<YArray>(YArray value)
{
    return Make(Key(), Array, std::move(value));
}

template <>
boost::shared_ptr<YValue> YValue::Create<bool>(bool value)
{
    return Make(Key(), Bool, value);
}

template <>
boost::shared_ptr<YValue> YValue::Create<unsigned int>(unsigned int value)
{
    // Widened because an unsigned int would match the bool and the unsigned long long forms of
    // Hold equally well, and the call would be ambiguous.
    return Make(Key(), Number, static_cast<unsigned long long>(value));
}

template <>
boost::shared_ptr<YValue> YValue::Create<unsigned long long>(unsigned long long value)
{
    return Make(Key(), Number, value);
}

template <>
boost::shared_ptr<YValue> YValue::Create<Time::YDuration>(Time::YDuration value)
{
    return Make(Key(), Number, value.AsNanoseconds());
}

template <>
boost::shared_ptr<YValue> YValue::Create<File::YPath>(File::YPath value)
{
    // The result is an ordinary string value; nothing in it records that it came from a path.
    return CreateString(YString(value.AsUnixPath()));
}

} // namespace JSON
} // namespace Zyn
