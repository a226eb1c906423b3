/*
 * Splits profile text into lines and finds the part of a line that carries meaning. Each line
 * keeps its terminator, so joining the lines gives the text back, save for NUL bytes at its end.
 * The Range functions work on offsets and copy nothing, while the YString functions return new
 * text. Nothing here keeps state or takes a lock.
 */
#include "Zyn/Profile/ProfileText.h"

#include <algorithm>

namespace Zyn
{
namespace Profile
{
namespace Text
{

namespace
{
const char* const kWhiteSpace = " \t\r\n";
}

YString TerminatorOfText(const YString& line)
{
    // The pair is tested first; otherwise a CR LF line would be reported as ending in LF alone.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        return YString(line.back());
    return YString();
}

namespace
{

char Fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

Range TrimRange(const std::string& text, Range range)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // A range of white space only ends up empty at its old end: [0, 3) becomes [3, 3).
    while (range.first < range.second && isSpace(text[range.first]))
        ++range.first;
    while (range.second > range.first && isSpace(text[range.second - 1]))
        --range.second;
    return range;
}

Range ContentOf(const std::string& line)
{
    std::size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n')
        --end;
    if (end > 0 && line[end - 1] == '\r' && (end == line.size() || line[end] == '\n'))
        --end;
    // find gives npos, the largest value, when a mark is absent, so min then keeps end. "Key = a ;
    // note" is cut at 8 and trimmed to [0, 7).
    end = std::min(end, std::min(line.find(';'), line.find('#')));
    return TrimRange(line, Range(0, end));
}

YString Trim(const YString& text)
{
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return YString();
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return YString(text.substr(first, last - first + 1));
}

bool EqualsFolded(const YString& a, const YString& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

std::vector<YString> SplitLines(const YString& text)
{
    std::vector<YString> lines;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\0')
        --end;
    std::size_t start = 0;
    while (start < end)
    {
        // "a\r\nb\rc" gives "a\r\n", "b\r" and "c"; a terminator at the very end adds no empty
        // line.
        std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string::npos || stop >= end)
            stop = end;
        else if (text[stop] == '\r' && stop + 1 < end && text[stop + 1] == '\n')
            stop += 2;
        else
            stop += 1;
        lines.emplace_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

YString DominantTerminator(const std::list<boost::shared_ptr<YProfile::Section>>& sections)
{
    // The first terminator found decides; lines are not counted.
    for (const auto& section : sections)
    {
        const YString header = TerminatorOfText(section->m_line);
        if (!header.empty())
            return header;
        for (const auto& key : section->m_keys)
        {
            const YString terminator = TerminatorOfText(key->m_line);
            if (!terminator.empty())
                return terminator;
        }
    }
    return "\n";
}

bool EndsWithBlankLine(const YString& text)
{
    // "a\n" leaves "a" and gives false; "a\n\n" leaves "a\n" and gives true.
    const YString last = text.substr(0, text.size() - TerminatorOfText(text).size());
    return last.empty() || last.back() == '\n' || last.back() == '\r';
}

} // namespace Text
} // namespace Profile
} // namespace Zyn
