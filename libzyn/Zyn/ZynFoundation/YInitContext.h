#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Zyn
{
namespace Foundation
{

// A reference on the framework's process-wide initialisation. The first
// context brings the layers up (file-layer path macros, a new global file
// logger, then the thread layer: master ticker, master task manager,
// main-thread object); releasing the last one takes them down in the order
// threads, global logger (detached, not destroyed), loaded modules.
// Path macros and path ids stay. The first construction and the last release
// must not race with each other or with other framework threads; further
// contexts may be taken and dropped from any thread.
class YInitContext
{
public:
    class InitContextInternal
    {
    public:
        // Runs Initialize; a step that raises leaves the earlier steps done.
        InitContextInternal();
        // Runs Deinitialize; never raises.
        ~InitContextInternal();
        InitContextInternal(const InitContextInternal&) = delete;
        InitContextInternal& operator=(const InitContextInternal&) = delete;

        void Initialize();
        // Never raises: a failing step is logged and the next one runs.
        void Deinitialize() noexcept;
    };

    // Shares the live initialisation state, or creates and initialises it.
    // An initialisation step that raises propagates; the next context starts
    // again from the first step.
    YInitContext();

    // Takes the layers down now while contexts stay alive; nothing when no
    // context is alive.
    static void Deinitialize();
    // Brings the layers up again; nothing when no context is alive.
    static void Reinitialize();

private:
    boost::shared_ptr<InitContextInternal> m_internal;
    static boost::weak_ptr<InitContextInternal> s_initContext;
};

} // namespace Foundation
} // namespace Zyn
