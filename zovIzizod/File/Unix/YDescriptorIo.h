#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/Util/YUnxHandle.h"
#include "zovIzizod/File/IFileIo.h"

namespace Backup
{
namespace File
{

// IFileIo over one owned descriptor of any kind (a file, a pipe, a device).
// Interrupted calls are repeated; a non-blocking descriptor that is not ready
// is waited for with poll, so a slowly fed pipe still fills every buffer.
// Finish syncs (descriptors that cannot be synced, pipes and character
// devices, are taken as synced) and closes. No single system call moves more
// than the transfer limit. Errors name path.
class YDescriptorIo : public IFileIo
{
public:
    YDescriptorIo(Zyn::Util::YUnxHandle handle, const Zyn::File::YPath& path);
    YDescriptorIo(const YDescriptorIo&) = delete;
    YDescriptorIo& operator=(const YDescriptorIo&) = delete;
    ~YDescriptorIo() override;

    // The most bytes one read or write system call asks for (at least 1).
    void SetTransferLimit(unsigned long long limit);
    // Whether Finish syncs before it closes (the default). A restore that
    // syncs each file system once at its end turns it off.
    void SetSyncOnFinish(bool sync) { m_syncOnFinish = sync; }

    unsigned int Read(void* buffer, unsigned int size) override;
    void Write(const void* data, unsigned int size) override;
    void Finish() override;

    bool IsOpen() const { return m_handle.IsValid(); }
    int GetDescriptor() const { return m_handle.GetDescriptor(); }

private:
    // Blocks until the descriptor is ready for events (POLLIN or POLLOUT).
    void WaitReady(short events, const char* function) const;
    void RaiseNotOpen(const char* function) const;

    Zyn::Util::YUnxHandle m_handle;
    Zyn::File::YPath m_path;
    unsigned long long m_transferLimit;
    bool m_syncOnFinish = true;
};

} // namespace File
} // namespace Backup
