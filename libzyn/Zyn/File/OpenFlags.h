#pragma once

namespace Zyn
{
namespace File
{

// Framework open flags: how a caller asks for a file to be opened.
// Access: OPEN_READ read only, OPEN_WRITE write only, both (or none of the
// three access bits) read-write; OPEN_READ_WRITE alone read only, with
// OPEN_READ or OPEN_WRITE read-write. Bits 0x4, 0x8, 0x10, 0x80 and 0x400
// have no effect here.
constexpr unsigned int OPEN_READ = 0x0001;
constexpr unsigned int OPEN_WRITE = 0x0002;
// Create the file when it is missing.
constexpr unsigned int OPEN_CREATE = 0x0020;
// Create the file when it is missing and cut it to length 0.
constexpr unsigned int OPEN_TRUNCATE = 0x0040;
// Synchronous writes.
constexpr unsigned int OPEN_SYNC = 0x0100;
// Ask the system to keep the file's data out of its cache.
constexpr unsigned int OPEN_NO_CACHE = 0x0200;
constexpr unsigned int OPEN_READ_WRITE = 0x0800;
// Take an exclusive lock with the open, never waiting; another holder makes
// the open fail with ZYNERR_FILE_ACCESS_DENIED (79). The lock ends when the
// descriptor is closed.
constexpr unsigned int OPEN_EXCLUSIVE_LOCK = 0x1000;
// YFile only: create missing parent directories before the retry of a
// failed creating open.
constexpr unsigned int OPEN_CREATE_PATH = 0x4000;
// For opens that root makes of fixed names in shared directories: never
// follow a final symbolic link, and with OPEN_CREATE or OPEN_TRUNCATE create
// the file exclusively (an existing file fails with ZYNERR_FILE_EXISTS (33))
// with permission bits 0600.
constexpr unsigned int OPEN_NO_FOLLOW_EXCLUSIVE = 0x8000;

} // namespace File
} // namespace Zyn
