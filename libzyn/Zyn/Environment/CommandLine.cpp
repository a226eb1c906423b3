/*
 * Records the process's arguments once at start and answers questions about them, and splits a
 * command text into program and arguments. The queries all read the one list that SetCommandline
 * fills, so before that call they find nothing. ParseCommandLine is independent of the list.
 */
#include "Zyn/Environment/CommandLine.h"

#include "Zyn/Environment/HostInfo.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/ProfileText.h"

namespace Zyn
{
namespace Environment
{

namespace
{
std::vector<YString>& Recorded()
{
    // Allocated on first use and never freed, so the list can still be read while other static
    // objects are being destroyed.
    static std::vector<YString>* const s_cmdArgs = new std::vector<YString>();
    return *s_cmdArgs;
}

YString TrimBlanks(const YString& text)
{
    return Profile::Text::Trim(text);
}

bool StartsWithFolded(const YString& text, const YString& prefix)
{
    return text.size() >= prefix.size() &&
           Profile::Text::EqualsFolded(YString(text.substr(0, prefix.size())), prefix);
}
} // namespace

void SetCommandline(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        Recorded().emplace_back(argv[i]);
    File::SetPathMap(3, GetPathToSelf().RemoveFile());
}

std::vector<YString> GetCommandlineArgs()
{
    return Recorded();
}

YString GetCommandline()
{
    YString line;
    for (const YString& argument : Recorded())
    {
        if (!line.empty())
            line += " ";
        line += argument;
    }
    return line;
}

YString GetCommandlineKeyValue(const YString& key)
{
    const YString prefix = "-" + key + "=";
    for (const YString& argument : Recorded())
        if (StartsWithFolded(argument, prefix))
            return YString(argument.substr(argument.find('=') + 1));
    return YString();
}

bool IsCommandlineOptionPresent(const YString& option)
{
    for (const YString& argument : Recorded())
        if (static_cast<const std::string&>(argument) == option)
            return true;
    return false;
}

YString GetExecutableName()
{
    return File::YPath::GetFileFromPath(GetPathToSelf().AsUnixPath(), "/");
}

// Cuts off the program, splits the rest at single blanks, then joins the words of a quoted group
// again. For "/opt/my app" -a "b c" the words are -a, "b and c", and the arguments become -a and b
// c.
std::pair<YString, std::vector<YString>> ParseCommandLine(const YString& text)
{
    const YString trimmed = TrimBlanks(text);
    YString program;
    YString rest;
    if (!trimmed.empty() && trimmed.front() == '"')
    {
        const std::size_t close = trimmed.find('"', 1);
        // Without a closing quote the whole remaining text is the program and there are no
        // arguments.
        if (close == std::string::npos)
            program = YString(trimmed.substr(1));
        else
        {
            program = YString(trimmed.substr(1, close - 1));
            rest = TrimBlanks(YString(trimmed.substr(close + 1)));
        }
    }
    else
    {
        const std::size_t blank = trimmed.find(' ');
        program = TrimBlanks(YString(trimmed.substr(0, blank)));
        if (blank != std::string::npos)
            rest = TrimBlanks(YString(trimmed.substr(blank + 1)));
    }

    std::vector<YString> words;
    if (!rest.empty())
    {
        std::size_t start = 0;
        for (;;)
        {
            const std::size_t blank = rest.find(' ', start);
            // Two blanks in a row yield an empty word, which the joining below needs to restore
            // them inside quotes. For the last word the length is huge and substr cuts it at the
            // end.
            words.emplace_back(rest.substr(start, blank - start));
            if (blank == std::string::npos)
                break;
            start = blank + 1;
        }
    }

    std::vector<YString> arguments;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        const YString& word = words[i];
        if (word.empty())
            continue;
        // Only a quote at the start of a word opens a group; one further in stays part of the
        // text.
        if (word.front() != '"')
        {
            arguments.push_back(word);
            continue;
        }
        YString group(word.substr(1));
        // A word that is just "" ends up here and gives an empty argument. A lone quote leaves the
        // group empty and goes on to the loop.
        if (!group.empty() && group.back() == '"')
        {
            group.pop_back();
            arguments.push_back(group);
            continue;
        }
        // Advances the outer index too, so joined words are not read twice. A group that is never
        // closed takes all remaining words.
        while (++i < words.size())
        {
            group += " ";
            const YString& next = words[i];
            if (!next.empty() && next.back() == '"')
            {
                group.append(next, 0, next.size() - 1);
                break;
            }
            group += next;
        }
        arguments.push_back(group);
    }
    return std::make_pair(program, arguments);
}

} // namespace Environment
} // namespace Zyn
