#include "Zyn/JSON/YValue.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace JSON
{

namespace
{

// Every payload lives inside its value: one allocation per node.
static_assert(Type::YAny::IsInline<YString>() && Type::YAny::IsInline<YArray>() &&
                  Type::YAny::IsInline<YObject>() && Type::YAny::IsInline<unsigned long long>(),
              "JSON payloads must fit in the value");

const char* const kFile = "libzyn/Zyn/JSON/YValue";

Stats::YStatCounter& LiveValues()
{
    static Stats::YStatCounter& counter = Stats::Get(Stats::json_current);
    return counter;
}

// Changes of the live-value statistic that this thread has made while it
// builds or drops a tree of values. They reach the process-wide counter in
// one step when the outermost build or drop ends, instead of one atomic step
// per value; while no thread is inside one, the counter is exact.
struct YLiveDelta
{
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
{
    CountMade();
}

YValue::YValue(const YValue& other)
    : Zyn::Foundation::ISharedFromThis<YValue>()
    , m_type(other.m_type)
    , m_value(other.m_value)
{
    CountMade();
}

YValue::YValue(YValue&& other) noexcept
    : Zyn::Foundation::ISharedFromThis<YValue>()
    , m_type(other.m_type)
    , m_value(std::move(other.m_value))
{
    CountMade();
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
    if (t_live.depth == 0 && (m_type == Array || m_type == Object))
    {
        // The outermost container of a drop: its whole tree is counted in one step.
        const LiveCountBatch batch;
        m_value.Clear();
        CountDestroyed();
        return;
    }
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
    return m_value.Cast<YString>();
}

const bool& YValue::AsBool() const
{
    return m_value.Cast<bool>();
}

const unsigned long long& YValue::AsNumber() const
{
    return m_value.Cast<unsigned long long>();
}

const YArray& YValue::AsArray() const
{
    return m_value.Cast<YArray>();
}

const YObject& YValue::AsObject() const
{
    return m_value.Cast<YObject>();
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
    return CreateString(YString(value.AsUnixPath()));
}

} // namespace JSON
} // namespace Zyn
