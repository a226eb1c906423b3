/*
 * Rewrites texts with a table of macros held in a hash map under keys of the form "$name$". The
 * registering methods all go through Put, which takes the write lock; Expand and Compact walk the
 * whole map under the read lock and change their own copy of the text entry by entry. The free
 * functions at the end work on one process-wide manager, which is built and preloaded on first
 * use.
 */
#include "Zyn/Util/YMacroManager.h"

#include <cstdlib>
#include <utility>

namespace Zyn
{
namespace Util
{

namespace
{

Zyn::YString MakeKey(const Zyn::YString& name)
{
    return "$" + name + "$";
}

Zyn::YString GetReplacement(const Zyn::YString& key, const YMacroManager::MacroObj& macro)
{
    if (macro.m_function)
        return macro.m_function(key);
    return macro.m_text;
}

} // namespace

YMacroManager::YMacroManager()
    : m_lock(new Zyn::Thread::YReadWriteMutex())
{
}

YMacroManager::~YMacroManager() = default;

void YMacroManager::Put(const Zyn::YString& name, MacroObj macro)
{
    auto lock = m_lock->WriteLock(Zyn::Time::YDuration::Zero());
    Zyn::YString key = MakeKey(name);
    // emplace leaves an existing key untouched, so without this erase a second registration would
    // be ignored.
    m_macros.erase(key);
    m_macros.emplace(std::move(key), std::move(macro));
}

void YMacroManager::Add(const Zyn::YString& name, const Zyn::YString& value)
{
    Put(name, MacroObj(value));
}

void YMacroManager::Add(const Zyn::YString& name, const Zyn::File::YPath& path)
{
    Put(name, MacroObj(path.AsUnixPath(false)));
}

void YMacroManager::AddFunction(const Zyn::YString& name, MacroFunction function)
{
    // An empty function tests false later, so the macro then falls back on this empty text.
    Put(name, MacroObj(Zyn::YString(), std::move(function)));
}

Zyn::YString YMacroManager::Expand(Zyn::YString text) const
{
    auto lock = m_lock->ReadLock(Zyn::Time::YDuration::Zero());
    // Every key holds "$": a text without one stays as it is (function
    // macros are still called, once each).
    const bool mayHoldKeys = text.find('$') != Zyn::YString::npos;
    for (const auto& entry : m_macros)
    {
        if (entry.second.m_function)
        {
            const Zyn::YString replacement = entry.second.m_function(entry.first);
            if (mayHoldKeys)
                text.Replace(entry.first.c_str(), replacement.c_str(), 0, Zyn::YString::NoPos,
                             true);
        }
        else if (mayHoldKeys)
        {
            text.Replace(entry.first.c_str(), entry.second.m_text.c_str(), 0, Zyn::YString::NoPos,
                         true);
        }
    }
    return text;
}

Zyn::YString YMacroManager::Compact(Zyn::YString text) const
{
    auto lock = m_lock->ReadLock(Zyn::Time::YDuration::Zero());
    for (const auto& entry : m_macros)
    {
        // Function macros are called here too, so Compact passes on whatever error they raise.
        const Zyn::YString value = GetReplacement(entry.first, entry.second);
        // An empty value has no place in the text that a key could stand for.
        if (value.empty())
            continue;
        text.Replace(value.c_str(), entry.first.c_str(), 0, Zyn::YString::NoPos, true);
    }
    return text;
}

bool YMacroManager::Exists(const Zyn::YString& key) const
{
    // The argument is looked up as given: with a macro named table, "$table$" is found and "table"
    // is not.
    auto lock = m_lock->ReadLock(Zyn::Time::YDuration::Zero());
    return m_macros.find(key) != m_macros.end();
}

YMacroManager& GetGlobalMacroManager()
{
    static YMacroManager s_macros;
    // The preload runs once, serialised with concurrent first calls.
    static const bool s_first = []() {
        // Works on s_macros directly: calling GetGlobalMacroManager from here would re-enter the
        // initialisation of s_first, which is undefined behaviour.
        const char* home = std::getenv("HOME");
        if (home != nullptr)
        {
            const Zyn::File::YPath homePath{Zyn::YString(home)};
            // The path texts are fixed at this point; a later change of HOME does not reach these
            // macros.
            s_macros.Add("desktop", homePath + Zyn::YString("Desktop"));
            s_macros.Add("documents", homePath + Zyn::YString("Documents"));
            s_macros.Add("downloads", homePath + Zyn::YString("Downloads"));
        }
        return true;
    }();
    (void)s_first;
    return s_macros;
}

void RegisterMacro(const Zyn::YString& name, const Zyn::File::YPath& path)
{
    GetGlobalMacroManager().Add(name, path);
}

void RegisterMacro(const Zyn::YString& name, const Zyn::YString& value)
{
    GetGlobalMacroManager().Add(name, value);
}

void RegisterMacro(const Zyn::YString& name, const char* value)
{
    GetGlobalMacroManager().Add(name, Zyn::YString(value));
}

void RegisterMacro(const Zyn::YString& name, YMacroManager::MacroFunction function)
{
    GetGlobalMacroManager().AddFunction(name, std::move(function));
}

Zyn::YString ExpandMacros(const Zyn::YString& text)
{
    return GetGlobalMacroManager().Expand(text);
}

} // namespace Util
} // namespace Zyn
