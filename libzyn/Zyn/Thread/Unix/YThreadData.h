#pragma once

#include <atomic>
#include <pthread.h>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/Unix/ThreadExit.h"
#include "Zyn/Util/YScope.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Thread
{

void AddCleanupCallback(boost::function<void()> callback);
bool HasThreadObject();

// Gives every thread its own object of type T behind one shared store: made by
// the factory on a thread's first request with creation, or attached
// explicitly. With clean-up at thread end, a framework thread's object is
// destroyed on that thread when its run ends, any other thread's when it exits.
// The thread-specific key is created by the first request that needs it.
template <typename T>
class YThreadData
{
public:
    YThreadData()
        : YThreadData([]() { return new T(); }, [](T* object) { delete object; }, true)
    {
    }

    YThreadData(
        boost::function<T*()> factory,
        boost::function<void(T*)> destroy = [](T* object) { delete object; },
        bool cleanupAtThreadEnd = true)
        : m_factory(std::move(factory))
        , m_cleanupAtThreadEnd(cleanupAtThreadEnd)
        , m_internal(boost::make_shared<ThreadDataInternal>(std::move(destroy)))
    {
    }

    ~YThreadData()
    {
        m_internal.reset();
        m_factory.clear();
    }

    YThreadData(const YThreadData&) = delete;
    YThreadData& operator=(const YThreadData&) = delete;
    YThreadData(YThreadData&&) = delete;
    YThreadData& operator=(YThreadData&&) = delete;

    // The calling thread's object. With create, makes one when there is none;
    // otherwise attaches offered when given and the thread has none. Returns
    // null when the thread has no object and none was made or attached, and
    // when called again on the thread that is making the store's key (from
    // the logging of its failure).
    T* GetThreadSpecificData(bool create, T* offered = nullptr)
    {
        // The store outlives its callers' requests; no reference is taken on
        // this hot path.
        ThreadDataInternal* internal = m_internal.get();
        if (!internal)
        {
            return nullptr;
        }
        if ((create || offered) && !internal->m_allocated.load(std::memory_order_acquire))
        {
            // A failing Allocate raises, and raising logs: a request that the
            // logging makes of this store on the allocating thread finds the
            // key not made yet and gets nothing, instead of waiting for itself.
            const unsigned long long self = Zyn::Thread::GetThreadId();
            if (internal->m_allocating.load(std::memory_order_acquire) == self)
            {
                return nullptr;
            }
            unsigned long long idle = 0;
            while (!internal->m_allocating.compare_exchange_weak(idle, self,
                                                                 std::memory_order_acquire))
            {
                idle = 0;
                Zyn::Thread::Yield();
            }
            Zyn::Util::YScope busy(
                [internal]() { internal->m_allocating.store(0, std::memory_order_release); });
            if (!internal->m_allocated.load(std::memory_order_acquire))
            {
                internal->Allocate();
            }
        }
        if (!internal->m_allocated.load(std::memory_order_acquire))
        {
            return nullptr;
        }
        if (T* current = internal->Get())
        {
            return current;
        }
        if (create)
        {
            T* object = Instantiate();
            try
            {
                internal->SetThreadSpecificDataInternal(object);
            }
            catch (...)
            {
                delete object;
                throw;
            }
            return object;
        }
        if (!offered)
        {
            return nullptr;
        }
        internal->SetThreadSpecificDataInternal(offered);
        if (m_cleanupAtThreadEnd)
        {
            RegisterCleanup(m_internal);
        }
        return offered;
    }

    // Calls the factory; with clean-up at thread end, registers the clean-up
    // on the calling thread before returning the object.
    T* Instantiate()
    {
        T* object = nullptr;
        try
        {
            object = m_factory();
        }
        catch (const Zyn::Exception::YError&)
        {
            throw;
        }
        catch (const std::exception& e)
        {
            // A store without a factory fails as the framework error.
            Zyn::Exception::ThrowAsYError(e);
        }
        if (m_cleanupAtThreadEnd && m_internal)
        {
            RegisterCleanup(m_internal);
        }
        return object;
    }

    // Destroys the calling thread's object (with the destroy function) and
    // clears its entry.
    void Deallocate()
    {
        boost::shared_ptr<ThreadDataInternal> internal = m_internal;
        if (internal)
        {
            internal->Deallocate();
        }
    }

    // Clears the calling thread's entry without destroying its object.
    void Clear()
    {
        boost::shared_ptr<ThreadDataInternal> internal = m_internal;
        if (internal && internal->m_allocated.load(std::memory_order_acquire) && internal->Get())
        {
            internal->SetThreadSpecificDataInternal(nullptr);
        }
    }

private:
    class ThreadDataInternal
    {
    public:
        explicit ThreadDataInternal(boost::function<void(T*)> destroy)
            : m_key()
            , m_allocated(false)
            , m_allocating(0)
            , m_destroy(std::move(destroy))
        {
        }

        ~ThreadDataInternal()
        {
            if (m_allocated.load())
            {
                (void)pthread_key_delete(m_key);
            }
        }

        ThreadDataInternal(const ThreadDataInternal&) = delete;
        ThreadDataInternal& operator=(const ThreadDataInternal&) = delete;

        void Allocate()
        {
            int result = pthread_key_create(&m_key, nullptr);
            if (result != 0)
            {
                throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510, result,
                                                 11, "libzyn/Zyn/Thread/Unix/YThreadData",
                                                 "Allocate", "Failed to allocate TLS data");
            }
            m_allocated.exchange(true);
        }

        T* Get() const { return static_cast<T*>(pthread_getspecific(m_key)); }

        void SetThreadSpecificDataInternal(T* object)
        {
            ZYN_REQUIRED_CHECK(m_allocated.load());
            int result = pthread_setspecific(m_key, object);
            if (result != 0)
            {
                throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510, result,
                                                 36, "libzyn/Zyn/Thread/Unix/YThreadData",
                                                 "SetThreadSpecificDataInternal",
                                                 "Failed to set TLS data");
            }
        }

        static void CleanupCallback(boost::shared_ptr<ThreadDataInternal> internal)
        {
            if (internal->m_allocated.load())
            {
                internal->Deallocate();
            }
        }

        void Deallocate()
        {
            if (!m_allocated.load())
            {
                return;
            }
            T* object = Get();
            if (!object)
            {
                return;
            }
            if (!m_destroy.empty())
            {
                m_destroy(object);
            }
            SetThreadSpecificDataInternal(nullptr);
        }

        pthread_key_t m_key;
        std::atomic<bool> m_allocated;
        // The thread making the key, 0 when none is.
        std::atomic<unsigned long long> m_allocating;
        boost::function<void(T*)> m_destroy;
    };

    // A framework thread destroys the object when its run ends; any other
    // thread when it exits, so its object is not lost.
    static void RegisterCleanup(const boost::shared_ptr<ThreadDataInternal>& internal)
    {
        boost::function<void()> cleanup =
            boost::bind(&ThreadDataInternal::CleanupCallback, internal);
        if (Zyn::Thread::HasThreadObject())
        {
            Zyn::Thread::AddCleanupCallback(std::move(cleanup));
        }
        else
        {
            Zyn::Thread::AddThreadExitCallback(std::move(cleanup));
        }
    }

    boost::function<T*()> m_factory;
    bool m_cleanupAtThreadEnd;
    boost::shared_ptr<ThreadDataInternal> m_internal;
};

} // namespace Thread
} // namespace Zyn
