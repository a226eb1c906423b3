/*
 * Holds one selection rule: a name match, how far it recurses, whether it includes or excludes,
 * and two flags. ToJSON writes all of these members, while FromJSON changes only those present, so
 * it can be laid over defaults or over a rule already filled. MatchesName looks at the name match
 * alone; the recursion and selection types play no part in its answer.
 */
#include "zovIzizod/File/YSelectionDescriptor.h"

#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Match/Match.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/YSelectionDescriptor";
}

// Starts with MATCH_NONE, so a default rule matches no name until FromJSON or an assignment gives
// it another match.
YSelectionDescriptor::YSelectionDescriptor()
    : m_match(Zyn::Match::MATCH_NONE, Zyn::YString(), true)
    , m_recursionType(RECURSION_DIRECTORY)
    , m_selectionType(SELECTION_INCLUDE)
    , m_primary(true)
    , m_explicitSelection(false)
{
}

YSelectionDescriptor::YSelectionDescriptor(const Zyn::Match::Descriptor& match,
                                           RecursionType recursion, SelectionType selection,
                                           bool primary)
    : m_match(match)
    , m_recursionType(recursion)
    , m_selectionType(selection)
    , m_primary(primary)
    , m_explicitSelection(false)
{
}

YSelectionDescriptor::~YSelectionDescriptor() = default;

Zyn::JSON::YObject YSelectionDescriptor::ToJSON() const
{
    Zyn::JSON::YObject json;
    json.Set<Zyn::JSON::YObject>("match", m_match.ToJSON());
    // Both types are stored as their enumerator numbers, so renumbering the enumerators would
    // change the meaning of rules already written.
    json.Set<unsigned int>("recursion_type", m_recursionType);
    json.Set<unsigned int>("selection_type", m_selectionType);
    json.Set<bool>("primary", m_primary);
    json.Set<bool>("explicit_selection", m_explicitSelection);
    return json;
}

// Members are applied one after another. When a later one raises, those before it already hold
// their new values.
void YSelectionDescriptor::FromJSON(const Zyn::JSON::YObject& json)
{
    if (json.GetType("match") != Zyn::JSON::Null)
        m_match.FromJSON(json.Get<Zyn::JSON::YObject>("match", Detail::kLogZynExc));
    if (json.GetType("recursion_type") != Zyn::JSON::Null)
    {
        const unsigned int value = json.Get<unsigned int>("recursion_type", Detail::kLogZynExc);
        // One upper bound is enough for an unsigned value, provided RECURSION_TREE stays the
        // highest enumerator; a type added after it would be refused here.
        if (value > RECURSION_TREE)
            Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                              "FromJSON", "Unknown recursion type " + std::to_string(value));
        m_recursionType = static_cast<RecursionType>(value);
    }
    if (json.GetType("selection_type") != Zyn::JSON::Null)
    {
        const unsigned int value = json.Get<unsigned int>("selection_type", Detail::kLogZynExc);
        // Narrower than the names SelectionTypeAsString knows: SELECTION_NOT_SELECTED and
        // SELECTION_PARENT are refused as the type of a stored rule.
        if (value != SELECTION_INCLUDE && value != SELECTION_EXCLUDE)
            Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                              "FromJSON", "Unknown selection type " + std::to_string(value));
        m_selectionType = static_cast<SelectionType>(value);
    }
    if (json.GetType("primary") != Zyn::JSON::Null)
        m_primary = json.Get<bool>("primary", Detail::kLogZynExc);
    if (json.GetType("explicit_selection") != Zyn::JSON::Null)
        m_explicitSelection = json.Get<bool>("explicit_selection", Detail::kLogZynExc);
}

void YSelectionDescriptor::SetCaseSensitive(bool caseSensitive)
{
    // The match is built anew from its type and pattern, as these two are all that carries over
    // besides the new case flag.
    m_match = Zyn::Match::Descriptor(m_match.GetType(), m_match.GetPattern(), caseSensitive);
}

bool YSelectionDescriptor::MatchesName(const Zyn::YString& name) const
{
    // MATCH_ANY and MATCH_NONE are settled without looking at the name, the pattern or the case
    // flag; only the other types reach Check.
    if (m_match.GetType() == Zyn::Match::MATCH_ANY)
        return true;
    if (m_match.GetType() == Zyn::Match::MATCH_NONE)
        return false;
    return Zyn::Match::Check(name, m_match);
}

// Takes a plain number rather than the enum, so a value outside the four known ones still gives a
// text, with the number in it, instead of an error.
Zyn::YString YSelectionDescriptor::SelectionTypeAsString(unsigned int type)
{
    switch (type)
    {
    case SELECTION_NOT_SELECTED:
        return "Not Selected";
    case SELECTION_PARENT:
        return "Selection Parent";
    case SELECTION_INCLUDE:
        return "Include";
    case SELECTION_EXCLUDE:
        return "Exclude";
    default:
        return "Unknown (" + std::to_string(type) + ")";
    }
}

} // namespace File
} // namespace Backup
