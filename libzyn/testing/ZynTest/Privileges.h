#pragma once

// Tests run as root; these give one piece of a test the view of an ordinary
// user or a mount table of its own.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ZynTest
{
// The user and group "nobody".
constexpr unsigned int kNobody = 65534;

// Runs f on a new thread whose effective user and group are nobody, so that
// permission checks apply to it; the rest of the process stays root (the raw
// system calls change only the calling thread's credentials).
template <typename F>
void AsNobody(F f)
{
    std::thread([&] {
        ASSERT_EQ(::syscall(SYS_setresgid, -1, kNobody, -1), 0);
        ASSERT_EQ(::syscall(SYS_setresuid, -1, kNobody, -1), 0);
        f();
    }).join();
}

// For a forked child (see RunInChild): leaves the machine's mount table for a
// private copy and mounts a tmpfs of the given size at mountPoint (made when
// missing). False when any step fails.
inline bool MountPrivateTmpfs(const std::string& mountPoint, const std::string& size)
{
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    ::mkdir(mountPoint.c_str(), 0755);
    return ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}
} // namespace ZynTest
