#pragma once

namespace Zyn
{
namespace Util
{

// Owner of one file descriptor. -1 means the handle holds nothing
// (descriptor 0 is a real file). An owned descriptor is closed when the
// handle is destroyed or replaced; close is called once (Linux frees the
// descriptor even when close is interrupted) and its failures are ignored. Not copyable; moving hands the descriptor over
// and leaves the source empty. A handle is not guarded: it must not be moved
// or destroyed while another thread uses it.
class YUnxHandle
{
public:
    static constexpr int NoDescriptor = -1;

    // Holds nothing; owned.
    YUnxHandle() = default;
    YUnxHandle(int descriptor, bool owned);
    YUnxHandle(YUnxHandle&& other) noexcept;
    // Empties this handle first (closing what it owns), then takes over.
    YUnxHandle& operator=(YUnxHandle&& other) noexcept;
    YUnxHandle(const YUnxHandle&) = delete;
    YUnxHandle& operator=(const YUnxHandle&) = delete;
    ~YUnxHandle();

    int GetDescriptor() const { return m_descriptor; }
    bool IsOwned() const { return m_owned; }
    bool IsValid() const { return m_descriptor != NoDescriptor; }

    // Closes an owned descriptor and leaves the handle
    // empty and not owned.
    void Close() noexcept;
    // Gives the descriptor up without closing it; the handle is left empty.
    int Release() noexcept;

private:
    int m_descriptor = NoDescriptor;
    bool m_owned = true;
};

} // namespace Util
} // namespace Zyn
