#include "Zyn/Crypto/YQovHasher.h"

#include <algorithm>

#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
// Small enough that a piece MD5 has just read is still in the first-level
// cache when SHA-1 reads it.
const unsigned long kPieceSize = 16 * 1024;

// Adds the bytes to both digests piece by piece.
template <typename Md5, typename Sha1>
void UpdateBoth(Md5& md5, Sha1& sha1, const void* data, unsigned long size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0)
    {
        const unsigned long piece = std::min(size, kPieceSize);
        md5.Update(bytes, piece);
        sha1.Update(bytes, piece);
        bytes += piece;
        size -= piece;
    }
}
} // namespace

void YQovHasher::Update(const void* data, unsigned long size)
{
    UpdateBoth(m_md5, m_sha1, data, size);
}

Hash<36u> YQovHasher::DigestOf(const void* data, unsigned long size)
{
    thread_local Detail::YMd5Context md5;
    thread_local Detail::YSha1Context sha1;
    md5.Reset();
    sha1.Reset();
    UpdateBoth(md5, sha1, data, size);
    Memory::YHeap<unsigned char> digest(36);
    md5.Final(digest.Cast<unsigned char>());
    sha1.Final(digest.Cast<unsigned char>() + 16);
    return Hash<36u>(std::move(digest));
}

void YQovHasher::Update(const YString& text)
{
    const unsigned int size = Util::NumericCast<unsigned int>(text.size());
    Update(static_cast<const void*>(text.data()), size);
}

Hash<36u> YQovHasher::Finalize()
{
    Memory::YHeap<unsigned char> digest(36);
    // Both sides finish without changing, so that the digests go on from
    // where they are: a second Finalize gives the same bytes, and only Reset
    // starts afresh.
    m_md5.Final(digest.Cast<unsigned char>());
    m_sha1.Final(digest.Cast<unsigned char>() + 16);
    return Hash<36u>(std::move(digest));
}

void YQovHasher::Reset()
{
    m_md5.Reset();
    m_sha1.Reset();
}

void YQovHasher::UpdateMd5(const void* data, unsigned long size)
{
    m_md5.Update(data, size);
}

void YQovHasher::UpdateSha1(const void* data, unsigned long size)
{
    m_sha1.Update(data, size);
}

void YQovHasher::UpdateMd5Both(YQovHasher& first, YQovHasher& second, const void* data,
                               unsigned long size)
{
    Detail::YMd5Context::UpdateBoth(first.m_md5, second.m_md5, data, size);
}

void YQovHasher::UpdateSha1Both(YQovHasher& first, YQovHasher& second, const void* data,
                                unsigned long size)
{
    Detail::YSha1Context::UpdateBoth(first.m_sha1, second.m_sha1, data, size);
}
} // namespace Crypto
} // namespace Zyn
