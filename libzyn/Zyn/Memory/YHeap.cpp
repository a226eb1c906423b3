/*
 * Resizes the byte storage of heap buffers, keeps the process-wide heap counter in step and raises
 * the buffers' errors. ResizeStorage reports to the counter only after the storage has its new
 * size; a failed growth throws before that, so both keep their old values.
 */
#include "Zyn/Memory/YHeap.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Memory/HeapStats.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "Zyn/Debug/Debug.h"
#include "Zyn/Util/Display.h"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace Zyn
{
namespace Memory
{
namespace HeapDetail
{

namespace
{
const char* const s_file = "libzyn/Zyn/Memory/YHeap";

} // namespace

void ReportResize(unsigned long long oldSize, unsigned long long newSize) noexcept
{
    if (oldSize != newSize)
        ReportHeapResize(oldSize, newSize);
}

// Growth fills a second block and swaps it in, so a failure leaves the old bytes untouched. Until
// the swap both blocks exist: growing from 10 to 15 MiB needs 25. Pointers into the old block are
// invalid afterwards.
void ResizeStorage(Storage& storage, unsigned long long newSize, bool zeroFill)
{
    const unsigned long long oldSize = storage.size();
    if (newSize > oldSize)
    {
        try
        {
            // Exactly newSize bytes of capacity, old bytes first, then zeros or
            // (for a caller about to overwrite them) whatever the memory held.
            Storage grown;
            grown.reserve(newSize);
            grown.assign(storage.begin(), storage.end());
            grown.resize(newSize);
            // Only the new tail is cleared: from 4 to 10 bytes, that is 6 bytes at offset 4.
            if (zeroFill)
                std::memset(grown.data() + oldSize, 0, newSize - oldSize);
            storage.swap(grown);
        }
        catch (const std::exception& e)
        {
            // Besides a lack of memory, a size beyond what the container can hold ends up here
            // too.
            Debug::EnterDebugger();
            YStream text("Failed to resize to ");
            text << DisplaySize << newSize << " " << e.what();
            throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_OUT_OF_MEMORY,
                                        779, s_file, "Resize", YString(text));
        }
    }
    else
    {
        // Shrinking can leave the capacity as it was, so an exact copy replaces the block below.
        storage.resize(newSize);
        if (storage.capacity() > newSize)
        {
            try
            {
                Storage exact(storage.begin(), storage.end());
                storage.swap(exact);
            }
            catch (const std::exception&)
            {
                // Keeping the larger storage is harmless; the size is what counts.
            }
        }
    }
    // Counts sizes, not capacity, so a larger block kept above does not show in the counter.
    ReportResize(oldSize, newSize);
}

void RaiseGuard(unsigned int code, unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, code, line, s_file, function,
                                YString());
}

// The constness comes as a flag because type_info drops a top-level const.
void RaiseEmptyConversion(const IHeap& heap, const std::type_info& elementType, bool isConst,
                          unsigned int line)
{
    ZYN_LOG(510, Log::GetLogPrefix(heap),
            "Assertion failed for "
                << "(Size() != 0)"
                << "; "
                << "");
    YString function(isConst ? "operator const " : "operator ");
    function += Util::ParseTypeName(elementType);
    function += " *";
    Debug::EnterDebugger();
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_ASSERTION_FAILURE,
                                line, s_file, function.c_str(), YString());
}

// Ends the process at once, without unwinding or running destructors.
void AbortOnDestroyFailure() noexcept
{
    std::abort();
}

} // namespace HeapDetail
} // namespace Memory
} // namespace Zyn
