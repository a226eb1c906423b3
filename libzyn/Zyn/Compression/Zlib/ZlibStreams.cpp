/*
 * Wraps zlib's raw deflate and inflate as classes that take input in pieces and keep the stream
 * state between calls. Both constructors go through StartStream, and the buffered operators go
 * through Step, which grows the output buffer as needed. Inflate works differently: it reuses one
 * fixed chunk and passes each filled part to a callback. The deflater's output is complete only
 * when the results of all its operator<< calls are followed by that of Flush. The inflater keeps a
 * running total over all calls and holds it against its limit.
 */
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "Zyn/Compression/Zlib/YDeflater.h"
#include "Zyn/Compression/Zlib/YInflater.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Compression
{
namespace Zlib
{
namespace
{
const char kFile[] = "libzyn/Zyn/Compression/Zlib/ZlibStreams";

// zlib leaves msg null for some errors; the text is then empty.
[[noreturn]] void RaiseZlib(const z_stream& stream, unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_ZLIB_FAILURE, line,
                                kFile, function, stream.msg != nullptr ? stream.msg : "");
}

// zlib counts in 32 bits: inputs are handed over in pieces of at most this.
const unsigned long long kPiece = 0x40000000ull;

// A new stream set up by init; its failure raises with zlib's message.
template <typename Init>
z_stream* StartStream(Init init, const char* function)
{
    // The parentheses zero the struct, which makes zlib use its default allocators. The smart
    // pointer frees it if init fails and RaiseZlib throws; on success ownership passes to the
    // caller.
    std::unique_ptr<z_stream> stream(new z_stream());
    if (init(stream.get()) != Z_OK)
        RaiseZlib(*stream, __LINE__, function);
    return stream.release();
}

// One deflate or inflate call into output after its first produced bytes;
// a full output first grows by grow bytes. Adds what the call wrote to
// produced and returns zlib's result.
template <typename Buffer>
int Step(z_stream* stream, int (*step)(z_stream*, int), int flush, Buffer& output,
         unsigned long long& produced, unsigned long long grow)
{
    if (produced == output.Size())
        output.Resize(produced + grow);
    // Set anew on each call, because Resize may have moved the buffer.
    stream->next_out = output.template Cast<unsigned char>() + produced;
    stream->avail_out =
        static_cast<uInt>(std::min<unsigned long long>(output.Size() - produced, kPiece));
    const uInt before = stream->avail_out;
    const int rc = step(stream, flush);
    produced += before - stream->avail_out;
    return rc;
}
} // namespace

template <typename Buffer>
YDeflater<Buffer>::YDeflater()
    : m_stream(StartStream(
          [](z_stream* s) { return deflateInit2(s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); },
          "YDeflater"))
{
}

template <typename Buffer>
YDeflater<Buffer>::~YDeflater()
{
    // Must come before the delete, since zlib finds its internal state through the struct.
    deflateEnd(m_stream);
    delete m_stream;
}

template <typename Buffer>
const Buffer& YDeflater<Buffer>::operator<<(const Buffer& input)
{
    m_output.Resize(0);
    unsigned long long done = 0;
    unsigned long long produced = 0;
    while (done < input.Size())
    {
        const unsigned long long piece = std::min(kPiece, input.Size() - done);
        m_stream->next_in = const_cast<Bytef*>(input.template Cast<unsigned char>() + done);
        m_stream->avail_in = static_cast<uInt>(piece);
        // Ends when zlib has taken the input, not when all of its output is out. Bytes may stay
        // inside zlib until a later call or Flush, so an empty result is normal.
        while (m_stream->avail_in != 0)
        {
            if (Step(m_stream, deflate, Z_NO_FLUSH, m_output, produced,
                     std::max<unsigned long long>(m_stream->avail_in, 64)) != Z_OK)
                RaiseZlib(*m_stream, __LINE__, "operator<<");
        }
        done += piece;
    }
    m_output.Resize(produced);
    m_produced += produced;
    return m_output;
}

template <typename Buffer>
const Buffer& YDeflater<Buffer>::Flush()
{
    m_output.Resize(0);
    unsigned long long produced = 0;
    m_stream->avail_in = 0;
    // Z_FINISH is repeated with fresh room until zlib reports the end of the stream. Z_BUF_ERROR
    // just means that a call made no progress, and the next one gets a larger buffer if the old
    // one is full.
    for (;;)
    {
        const int rc = Step(m_stream, deflate, Z_FINISH, m_output, produced, 0x100000);
        if (rc == Z_STREAM_END)
            break;
        // Z_OK with a full buffer: more to come.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            RaiseZlib(*m_stream, __LINE__, "Flush");
    }
    m_output.Resize(produced);
    m_produced += produced;
    return m_output;
}

template <typename Buffer>
YInflater<Buffer>::YInflater(unsigned long long outputLimit)
    : m_stream(StartStream([](z_stream* s) { return inflateInit2(s, -15); }, "YInflater"))
    , m_limit(outputLimit)
{
}

template <typename Buffer>
YInflater<Buffer>::~YInflater()
{
    inflateEnd(m_stream);
    delete m_stream;
}

template <typename Buffer>
const Buffer& YInflater<Buffer>::operator<<(const Buffer& input)
{
    m_output.Resize(0);
    unsigned long long done = 0;
    unsigned long long produced = 0;
    while (done < input.Size() && !m_finished)
    {
        const unsigned long long piece = std::min(kPiece, input.Size() - done);
        m_stream->next_in = const_cast<Bytef*>(input.template Cast<unsigned char>() + done);
        m_stream->avail_in = static_cast<uInt>(piece);
        // Until the input is used up and zlib holds back no output.
        for (;;)
        {
            // Room for the output, but never more than the limit allows plus
            // one byte that shows it was passed.
            const unsigned long long allowed = m_limit - m_produced - produced;
            // Growing by what is held already keeps the copies linear.
            const unsigned long long grow =
                std::min({std::max<unsigned long long>({2 * piece, 65536, produced}),
                          allowed == ~0ull ? allowed : allowed + 1, kPiece});
            if (grow == 0 && produced == m_output.Size())
                throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                            ZYNERR_DECOMPRESSION_FAILURE, __LINE__, kFile,
                                            "operator<<", "Data inflates beyond its declared size");
            // With a limit of 100 and nothing produced yet, grow is 101. A stream of 150 bytes
            // thus yields 101 here and raises just below, without the rest being held. The test
            // for ~0ull keeps allowed + 1 from wrapping to 0.
            const int rc = Step(m_stream, inflate, Z_SYNC_FLUSH, m_output, produced, grow);
            if (m_produced + produced > m_limit)
                throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                            ZYNERR_DECOMPRESSION_FAILURE, __LINE__, kFile,
                                            "operator<<", "Data inflates beyond its declared size");
            if (rc == Z_STREAM_END)
            {
                m_finished = true;
                break;
            }
            // Spare room in the output with no input left shows that zlib holds nothing back. A
            // full output proves nothing, so the loop goes round again.
            if (rc == Z_BUF_ERROR ||
                (rc == Z_OK && m_stream->avail_in == 0 && m_stream->avail_out != 0))
                break;
            if (rc != Z_OK)
                RaiseZlib(*m_stream, __LINE__, "operator<<");
        }
        done += piece;
    }
    m_output.Resize(produced);
    m_produced += produced;
    return m_output;
}

// The sink runs inside the loop and sees the chunk only during its call, because the next round
// overwrites it. An exception from the sink ends the inflation.
template <typename Buffer>
void YInflater<Buffer>::Inflate(const unsigned char* input, unsigned long long size,
                                const std::function<void(const unsigned char*, std::size_t)>& sink)
{
    constexpr std::size_t kChunk = 1u << 20;
    // Allocated on first use and then kept for later calls, so users of operator<< alone do not
    // pay for it.
    if (m_chunk.size() != kChunk)
        m_chunk.resize(kChunk);
    const auto beyond = [] {
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                    ZYNERR_DECOMPRESSION_FAILURE, __LINE__, kFile, "Inflate",
                                    "Data inflates beyond its declared size");
    };
    unsigned long long done = 0;
    while (done < size && !m_finished)
    {
        const unsigned long long piece = std::min(kPiece, size - done);
        m_stream->next_in = const_cast<Bytef*>(input + done);
        m_stream->avail_in = static_cast<uInt>(piece);
        for (;;)
        {
            m_stream->next_out = m_chunk.data();
            m_stream->avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(m_stream, Z_SYNC_FLUSH);
            const std::size_t produced = kChunk - m_stream->avail_out;
            // m_produced never exceeds m_limit here, so the subtraction cannot wrap, whereas a sum
            // could near the default limit of ~0ull. The check precedes the sink, which therefore
            // gets no byte beyond the limit.
            if (produced > m_limit - m_produced)
                beyond();
            m_produced += produced;
            if (produced != 0)
                sink(m_chunk.data(), produced);
            // Tested after the sink call, since the call that reaches the end may also deliver the
            // last bytes. Setting m_finished ends the outer loop and makes later calls ignore
            // their input.
            if (rc == Z_STREAM_END)
            {
                m_finished = true;
                break;
            }
            // If the output fills the 1 MiB chunk exactly, avail_out is 0 and another round
            // follows. When nothing is left, that round gives Z_BUF_ERROR with no bytes, and the
            // sink is not called.
            if (rc == Z_BUF_ERROR ||
                (rc == Z_OK && m_stream->avail_in == 0 && m_stream->avail_out != 0))
                break;
            if (rc != Z_OK)
                RaiseZlib(*m_stream, __LINE__, "Inflate");
        }
        done += piece;
    }
}

// The member bodies exist only here and the headers declare these instances extern, so another
// buffer type needs its own line here to link.
template class YDeflater<Memory::YHeap<unsigned char>>;
template class YInflater<Memory::YHeap<unsigned char>>;
} // namespace Zlib
} // namespace Compression
} // namespace Zyn
