#pragma once

#include <list>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Profile
{
namespace Text
{
// A piece [first, second) of a text's bytes.
using Range = std::pair<std::size_t, std::size_t>;
// The range without white space (blank, tab, CR, LF) at either end.
Range TrimRange(const std::string& text, Range range);
// What a line says: its text without terminator, cut at the first ";" and
// the first "#", trimmed.
Range ContentOf(const std::string& line);
// Blank, tab, CR and LF removed at both ends.
YString Trim(const YString& text);
// Equal with ASCII A-Z folded to a-z, every other byte exact.
bool EqualsFolded(const YString& a, const YString& b);
// The lines of a file's text, each with its terminator; NUL bytes at the very
// end of the text are dropped.
std::vector<YString> SplitLines(const YString& text);
// "\r\n" when the first terminated line of the sections ends that way, else "\n".
YString DominantTerminator(const std::list<boost::shared_ptr<YProfile::Section>>& sections);
// The line terminator the text ends with ("\r\n", "\n", "\r" or empty).
YString TerminatorOfText(const YString& text);
// Whether the text ends with an empty line (or is empty).
bool EndsWithBlankLine(const YString& text);
} // namespace Text
} // namespace Profile
} // namespace Zyn
