#pragma once

// What the agent tool's tests share: a tool over a job manager, requests with
// their parameters, and the few file helpers they all use.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Corvane/Core/Unix/YAgentTool.h"
#include "Corvane/Core/YJobManager.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Thread/TaskLayer.h"

namespace AgentToolTest
{
// The task layer for the tool's worker, once per program.
class TaskLayerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }
};

inline Zyn::IO::YCommand::Ptr Request(const std::string& method)
{
    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest(method);
    request->SetCommandId("1");
    request->SetSessionId("test-session");
    return request;
}

inline Zyn::Memory::YHeap<unsigned char> Heap(const std::string& bytes)
{
    Zyn::Memory::YHeap<unsigned char> heap(bytes.size());
    if (!bytes.empty())
        heap.Copy(0, bytes.data(), bytes.size());
    return heap;
}

inline std::string Bytes(const Zyn::Memory::YHeap<unsigned char>& heap)
{
    if (heap.Size() == 0)
        return std::string();
    return std::string(heap.Cast<char>(), heap.Size());
}

// An array of objects, each with its chunk as the attachment "data".
inline Zyn::JSON::YArray DataArray(const std::vector<std::string>& chunks)
{
    Zyn::JSON::YArray array;
    for (const std::string& chunk : chunks)
    {
        Zyn::JSON::YObject element;
        element.Set<Zyn::Memory::YHeap<unsigned char>>("data", Heap(chunk));
        array.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(element)));
    }
    return array;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
        {
            ::close(fd);
            throw std::runtime_error("short write to " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline std::string PathOf(unsigned int id)
{
    return Zyn::File::GetPathMap(id).AsUnixPath();
}

// The code of the reply's error (0 for none) and its info text.
inline unsigned int ErrorCode(const Zyn::IO::YCommand::Ptr& reply)
{
    return reply->GetError().GetCcode();
}
inline std::string ErrorInfo(const Zyn::IO::YCommand::Ptr& reply)
{
    return reply->GetError().GetInfo();
}

// The path of this test program, for running a copy of it.
inline std::string SelfProgram()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(buffer, static_cast<std::size_t>(n));
}
} // namespace AgentToolTest
