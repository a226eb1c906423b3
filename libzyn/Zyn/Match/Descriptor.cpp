/*
 * Holds what a text is tested against and converts it to and from JSON and to readable text. Check
 * in Match.cpp reads the type, pattern and flag, and for a regex uses LoadRegex and StoreRegex to
 * reuse the compiled expression kept here. That expression belongs to the current pattern and
 * flag, so code that changes them must replace or clear it too.
 */
#include "Zyn/Match/Descriptor.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Match/Match.h"
#include "Zyn/Match/YCompiledRegex.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Numbers.h"

#include <atomic>

namespace Zyn
{
namespace Match
{

namespace
{

const char* const kFile = "libzyn/Zyn/Match/Descriptor";

// Indexed by the numeric value of MatchType, so the order must follow the enum: "glob" at index 2
// is the type with value 2. The words are also the stored JSON form; renaming one makes existing
// JSON fail to load.
const char* const kTypeNames[] = {"none",          "regex",      "glob",     "exact", "contains",
                                  "containsanyof", "startswith", "endswith", "any"};
const unsigned int kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];

} // namespace

Descriptor::Descriptor(MatchType type, const YString& pattern, bool caseSensitive)
    : m_pattern(pattern)
    , m_type(type)
    , m_caseSensitive(caseSensitive)
{
}

// The source may be in use by Check on another thread, which can store its compiled expression
// meanwhile, hence the atomic load.
Descriptor::Descriptor(const Descriptor& other)
    : m_pattern(other.m_pattern)
    , m_type(other.m_type)
    , m_caseSensitive(other.m_caseSensitive)
    , m_regex(other.LoadRegex())
{
}

Descriptor& Descriptor::operator=(const Descriptor& other)
{
    if (this != &other)
    {
        m_pattern = other.m_pattern;
        m_type = other.m_type;
        m_caseSensitive = other.m_caseSensitive;
        // Taken over even when null: keeping the old expression would go on matching the old
        // pattern.
        StoreRegex(other.LoadRegex());
    }
    return *this;
}

Descriptor::~Descriptor() = default;

bool Descriptor::IsAny() const
{
    // Compares the pattern's text only. A glob "**" also matches everything but gives false here.
    return m_type == MATCH_ANY || (m_type == MATCH_GLOB && m_pattern == GLOB_ANY) ||
           (m_type == MATCH_REGEX && m_pattern == REGEX_ANY);
}

JSON::YObject Descriptor::ToJSON() const
{
    JSON::YObject object;
    object.Set<YString>("type", MatchTypeAsString(m_type));
    object.Set<YString>("pattern", m_pattern);
    object.Set<bool>("caseSensitive", m_caseSensitive);
    return object;
}

void Descriptor::FromJSON(const JSON::YObject& object)
{
    // Cleared before the reads, since one of them may throw after the type or pattern has already
    // changed.
    StoreRegex(nullptr);
    m_type = MatchTypeAsEnum(object.Get<YString>("type", 15));
    m_pattern = object.Get<YString>("pattern", 15);
    m_caseSensitive = object.Get<bool>("caseSensitive", 15);
}

YString Descriptor::MatchTypeAsString(MatchType type)
{
    // The unsigned cast turns a negative value into a large one, so one comparison covers both
    // ends.
    if (static_cast<unsigned int>(type) >= kTypeCount)
        throw Exception::MakeYError(
            Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__, kFile,
            "MatchTypeAsString", "No such match type " + Util::NumberToString<unsigned int>(type));
    return kTypeNames[type];
}

MatchType Descriptor::MatchTypeAsEnum(const YString& name)
{
    for (unsigned int i = 0; i < kTypeCount; ++i)
    {
        if (name == kTypeNames[i])
            return static_cast<MatchType>(i);
    }
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__,
                                kFile, "MatchTypeAsEnum", "No such match type " + name);
}

std::shared_ptr<const YCompiledRegex> Descriptor::LoadRegex() const
{
    return std::atomic_load(&m_regex);
}

void Descriptor::StoreRegex(std::shared_ptr<const YCompiledRegex> regex) const
{
    // Const because Check fills the cache through a const descriptor.
    std::atomic_store(&m_regex, std::move(regex));
}

} // namespace Match

namespace Util
{

// A glob "a*" with regard to case gives "Match:Glob (a*) 1". Types without a case below print as
// Unknown instead of throwing.
template <>
YString ToString<Match::Descriptor>(const Match::Descriptor& descriptor)
{
    const char* word = "Unknown";
    switch (descriptor.GetType())
    {
    case Match::MATCH_REGEX:
        word = "RegEx";
        break;
    case Match::MATCH_GLOB:
        word = "Glob";
        break;
    case Match::MATCH_EXACT:
        word = "Exact";
        break;
    case Match::MATCH_STARTS_WITH:
        word = "StartsWith";
        break;
    case Match::MATCH_ENDS_WITH:
        word = "EndsWith";
        break;
    case Match::MATCH_ANY:
        word = "Any";
        break;
    default:
        break;
    }
    YString text("Match:");
    text.append(word);
    text.append(" (");
    text.append(descriptor.GetPattern());
    text.append(") ");
    text.append(descriptor.IsCaseSensitive() ? "1" : "0");
    return text;
}

} // namespace Util
} // namespace Zyn
