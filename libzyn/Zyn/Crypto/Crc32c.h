#pragma once

namespace Zyn
{
namespace Crypto
{
// CRC-32C (Castagnoli, RFC 3720) of one whole buffer, from the initial
// register: no running checksum is carried across calls. A length of 0 gives 0.

// With the SSE4.2 crc32 instruction, three streams interleaved. Only for
// processors that have it (HasHardwareCrc). Reads constant tables only: any
// number of threads at once.
unsigned int CrcHardware(const void* data, unsigned int length);

// Fills the slicing-by-8 tables. Must have completed before the first
// CrcSliceBy8 and before other threads checksum; calling it again writes the
// same values.
void CrcSliceInit();

// Portable slicing-by-8; the same value as CrcHardware.
unsigned int CrcSliceBy8(const void* data, unsigned int length);

// True when the processor offers the SSE4.2 crc32 instruction.
bool HasHardwareCrc();

// CrcHardware where the processor has it, otherwise CrcSliceBy8 (whose tables
// this fills on first use, thread-safely).
unsigned int Crc32c(const void* data, unsigned int length);
} // namespace Crypto
} // namespace Zyn
