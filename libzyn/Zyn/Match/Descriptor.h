#pragma once

#include "Zyn/JSON/YObject.h"
#include "Zyn/Match/MatchType.h"
#include "Zyn/String/YString.h"

#include <memory>

namespace Zyn
{
namespace Match
{

class YCompiledRegex;
class Descriptor;

bool Check(const YString& text, const Descriptor& descriptor);

// How a name is to be tested: a pattern, a match type and whether ASCII
// letters compare with regard to case. Check may run on one descriptor from
// any number of threads at once; changing it (assignment, FromJSON) may not
// overlap with any other use.
class Descriptor
{
public:
    Descriptor(MatchType type, const YString& pattern, bool caseSensitive);
    Descriptor(const Descriptor& other);
    Descriptor& operator=(const Descriptor& other);
    virtual ~Descriptor();

    MatchType GetType() const { return m_type; }
    const YString& GetPattern() const { return m_pattern; }
    bool IsCaseSensitive() const { return m_caseSensitive; }

    // True for type any, a glob "*" and a regex ".*".
    bool IsAny() const;

    // The JSON form: "type" (name), "pattern" (text), "caseSensitive" (bool).
    JSON::YObject ToJSON() const;
    // Reads type, pattern and flag in that order, storing each before the next
    // is read (a failure leaves the earlier ones stored). YError 59 for a
    // missing member, 58 for an unknown type name.
    void FromJSON(const JSON::YObject& object);

    // The JSON name of a type; YError 58 for a value outside the table.
    static YString MatchTypeAsString(MatchType type);
    // The type of a JSON name (exact, case-sensitive); YError 58 otherwise.
    static MatchType MatchTypeAsEnum(const YString& name);

private:
    friend bool Check(const YString& text, const Descriptor& descriptor);
    // The compiled expression of a regex descriptor: compiled on first use,
    // shared by copies, never kept when compiling fails.
    std::shared_ptr<const YCompiledRegex> LoadRegex() const;
    void StoreRegex(std::shared_ptr<const YCompiledRegex> regex) const;

    YString m_pattern;
    MatchType m_type;
    bool m_caseSensitive;
    // Accessed only with the std::atomic_load/atomic_store functions.
    mutable std::shared_ptr<const YCompiledRegex> m_regex;
};

} // namespace Match
} // namespace Zyn
