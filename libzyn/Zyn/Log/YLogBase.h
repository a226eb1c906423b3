#pragma once

#include <boost/function.hpp>

#include "Zyn/Log/YLogCtx.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/Unix/YThreadData.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Log
{
// The abstract logger. Each thread composes its messages in a context of its
// own (no lock); a flushed context reaches FlushInternal, where the concrete
// logger writes the text under its lock and resets the context.
class YLogBase
{
public:
    typedef boost::function<YLogCtx*()> ContextFactory;
    typedef boost::function<void(const YString&)> LineHook;

    // factory makes a new context for a thread on its first request (normally
    // one owned by this logger). Contexts are deleted when their thread ends.
    explicit YLogBase(ContextFactory factory);
    virtual ~YLogBase();

    YLogBase(const YLogBase&) = delete;
    YLogBase& operator=(const YLogBase&) = delete;
    YLogBase(YLogBase&&) = delete;
    YLogBase& operator=(YLogBase&&) = delete;

    // The calling thread's context, created on the thread's first call. Null
    // while this thread is inside the same call on this logger (the store's
    // failure being logged); raises when the store or the context cannot be
    // made.
    YLogCtx* GetThreadSpecificContext();

    // Deletes the calling thread's context now (unflushed text is dropped).
    // Framework threads need not call it; threads started otherwise should,
    // before they end, since their contexts are not cleaned up for them.
    void ReleaseThreadSpecificContext();

    // Called once when the logger has stopped being the global logger for
    // good (a later logger was installed): releases what it holds outside
    // itself (files, helper threads). Other threads may still write through
    // it, during and after the call, so it stays usable; the object itself is
    // destroyed only at process exit. Never raises. Does nothing here.
    virtual void Retire();

    // Consumes the context's text (one or more lines) and resets the context.
    // Called on the context's own thread.
    virtual void FlushInternal(YLogCtx& ctx) = 0;

    // The optional callable that concrete loggers call with each line written.
    void SetLineHook(LineHook hook);
    const LineHook& GetLineHook() const;

protected:
    // The logger's own lock (recursive); concrete loggers guard their writing
    // with it. YLogBase itself never takes it.
    const Thread::YMutex& GetMutex() const;

private:
    LineHook m_lineHook;
    Thread::YThreadData<YLogCtx> m_contexts;
    Thread::YMutex m_mutex;
};
} // namespace Log
} // namespace Zyn
