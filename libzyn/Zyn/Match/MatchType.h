#pragma once

namespace Zyn
{
namespace Match
{

// How a name is tested; the numbers and their names ("none", "regex", ...)
// are part of the JSON form of descriptors.
enum MatchType : unsigned int
{
    MATCH_NONE = 0,
    MATCH_REGEX = 1,
    MATCH_GLOB = 2,
    MATCH_EXACT = 3,
    MATCH_CONTAINS = 4,
    MATCH_CONTAINS_ANY_OF = 5,
    MATCH_STARTS_WITH = 6,
    MATCH_ENDS_WITH = 7,
    MATCH_ANY = 8
};

} // namespace Match
} // namespace Zyn
