/*
 * Examines the text of an object document without parsing it: whether it starts as XML, and how
 * deep its elements nest. The depth comes from a single forward scan that keeps counters instead
 * of recursing, so deep input costs no stack here. CheckXmlNesting turns a depth over the limit
 * into a job error. The scan does not compare tag names or test that the document is well formed.
 */
#include "Corvane/Object/ObjectDocument.h"

#include <cstring>

#include "Corvane/Core/JobLog.h"
#include "Zyn/Util/Numbers.h"

namespace Corvane
{
namespace Object
{
namespace
{
const char kSourceFile[] = "Corvane/Object/YObjectBase";

// The position after the first occurrence of terminator at or after from, or
// the end of the text.
std::size_t SkipPast(const Zyn::YString& text, std::size_t from, const char* terminator)
{
    // With no terminator the rest of the text is passed over, which ends the caller's scan. For
    // "<!--a-->b" and from 4, found is 5 and the result is 8, the index of b.
    const std::size_t found = text.find(terminator, from);
    return found == Zyn::YString::npos ? text.size() : found + std::strlen(terminator);
}

bool StartsWithAt(const Zyn::YString& text, std::size_t at, const char* prefix)
{
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}
} // namespace

bool IsLegacyXmlDocument(const Zyn::YString& text)
{
    static const char kPrefix[] = "<?xml";
    // Keeps the index in the loop below inside the text.
    if (text.size() < 5)
        return false;
    for (std::size_t i = 0; i < 5; ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i])
            return false;
    }
    return true;
}

unsigned int XmlNestingDepth(const Zyn::YString& text, unsigned int limit)
{
    // For "<a><b/></a>" depth goes to 1 at a, stays there for the empty b and returns to 0, so the
    // result is 1.
    unsigned int depth = 0;
    unsigned int deepest = 0;
    std::size_t i = 0;
    while (i < text.size())
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        // Comments and CDATA sections are tested before the plain "<!" form, which would stop at
        // the first '>' even inside them.
        if (StartsWithAt(text, i, "<!--"))
        {
            i = SkipPast(text, i + 4, "-->");
            continue;
        }
        if (StartsWithAt(text, i, "<![CDATA["))
        {
            i = SkipPast(text, i + 9, "]]>");
            continue;
        }
        if (StartsWithAt(text, i, "<?"))
        {
            i = SkipPast(text, i + 2, "?>");
            continue;
        }
        if (StartsWithAt(text, i, "<!"))
        {
            i = SkipPast(text, i + 2, ">");
            continue;
        }
        const bool closing = StartsWithAt(text, i, "</");
        // The end of the tag, passing over quoted attribute values.
        std::size_t j = i + 1;
        char quote = 0;
        for (; j < text.size(); ++j)
        {
            const char c = text[j];
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '>')
            {
                break;
            }
        }
        if (closing)
        {
            // A stray closing tag at depth 0 is ignored; the unsigned counter would wrap
            // otherwise.
            if (depth > 0)
                --depth;
        }
        else if (j >= text.size() || text[j - 1] != '/')
        {
            // An unfinished tag still makes the parser descend.
            ++depth;
            if (depth > deepest)
                deepest = depth;
            // The depth grows by one at a time, so with limit 64 the first value past it is 65.
            if (deepest > limit)
                return deepest;
        }
        i = j + 1;
    }
    return deepest;
}

void CheckXmlNesting(const Zyn::YString& text)
{
    if (XmlNestingDepth(text, kMaxXmlNesting) > kMaxXmlNesting)
        throw Corvane::Jobs::MakeJobError(
            kErrorInvalidObjectDocument, kSourceFile, __LINE__, "SetOptions",
            "Object xml nests elements deeper than " + Zyn::Util::NumberToString(kMaxXmlNesting) +
                " levels");
}
} // namespace Object
} // namespace Corvane
