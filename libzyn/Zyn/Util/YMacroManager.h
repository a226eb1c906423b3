#pragma once

#include <memory>
#include <unordered_map>

#include <boost/function.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YReadWriteMutex.h"

namespace Zyn
{
namespace Util
{

// A set of macros and the rewriting of texts with them. A macro named table
// has the key "$table$"; expanding a text replaces every occurrence of a key
// by the macro's value, compacting puts keys back in place of values. A value
// is a fixed text, the text of a path, or a function that computes the text
// at each expansion.
//
// Keys are compared byte for byte (case matters). Names are taken as given:
// not trimmed, folded or validated. Registering a name again replaces its
// macro; nothing is ever removed.
//
// Thread-safe: any number of threads may expand, compact and look up at once;
// registering excludes them all. A macro function runs under the manager's
// read lock and must not register macros in the same manager.
class YMacroManager
{
public:
    using MacroFunction = boost::function<Zyn::YString(const Zyn::YString&)>;

    // One macro: a replacement text, or (when set) a function called with the
    // macro's key whose result is the replacement.
    struct MacroObj
    {
        explicit MacroObj(const Zyn::YString& text)
            : m_text(text)
        {
        }
        MacroObj(const Zyn::YString& text, MacroFunction function)
            : m_text(text)
            , m_function(std::move(function))
        {
        }

        Zyn::YString m_text;
        MacroFunction m_function;
    };

    YMacroManager();
    ~YMacroManager();
    YMacroManager(const YMacroManager&) = delete;
    YMacroManager& operator=(const YMacroManager&) = delete;

    // Registers a text macro.
    void Add(const Zyn::YString& name, const Zyn::YString& value);
    // Registers a text macro whose text is the path's text now; later
    // changes of the path object do not reach the macro.
    void Add(const Zyn::YString& name, const Zyn::File::YPath& path);
    // Registers a function macro. An empty function expands to the empty text.
    void AddFunction(const Zyn::YString& name, MacroFunction function);

    // The text with every key replaced by its value. Every function macro is
    // called once per call, whether or not its key occurs. Each macro works
    // on the text as the macros before it left it, in an undefined order, so
    // values that contain keys are not reliably expanded. An error raised by
    // a macro function passes to the caller.
    Zyn::YString Expand(Zyn::YString text) const;
    // The text with every non-empty value replaced by its key; where one
    // value contains another the result depends on the undefined order.
    Zyn::YString Compact(Zyn::YString text) const;
    // Whether a macro with exactly this key ("$name$", dollar signs
    // included) is registered.
    bool Exists(const Zyn::YString& key) const;

private:
    void Put(const Zyn::YString& name, MacroObj macro);

    std::unique_ptr<Zyn::Thread::YReadWriteMutex> m_lock;
    std::unordered_map<Zyn::YString, MacroObj> m_macros;
};

// The process-wide manager. Its first use registers "desktop", "documents"
// and "downloads" as the folders of that name under $HOME, when HOME is set
// at that moment.
YMacroManager& GetGlobalMacroManager();

// Registration in the global manager.
void RegisterMacro(const Zyn::YString& name, const Zyn::File::YPath& path);
void RegisterMacro(const Zyn::YString& name, const Zyn::YString& value);
// A literal value is a text (not a function object).
void RegisterMacro(const Zyn::YString& name, const char* value);
void RegisterMacro(const Zyn::YString& name, YMacroManager::MacroFunction function);

// Expand with the global manager.
Zyn::YString ExpandMacros(const Zyn::YString& text);

} // namespace Util
} // namespace Zyn
