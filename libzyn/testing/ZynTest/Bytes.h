#pragma once

// Moving bytes between std::string (what helper programs read and write) and
// the framework's byte buffer, and making test data.

#include <random>
#include <string>

#include "Zyn/Memory/YHeap.h"

namespace ZynTest
{
using Bytes = Zyn::Memory::YHeap<unsigned char>;

inline Bytes ToBytes(const std::string& text)
{
    Bytes bytes(text.size());
    bytes.Copy(0, text.data(), text.size());
    return bytes;
}

inline std::string ToStdString(const Bytes& bytes)
{
    if (bytes.Size() == 0)
        return std::string();
    return std::string(bytes.Cast<char>(), bytes.Size());
}

// size pseudo-random bytes, the same for the same seed.
inline std::string RandomBytes(std::size_t size, unsigned int seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The bytes as lower-case hex text, two digits each (empty for no bytes).
inline std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes)
    {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return hex;
}

// The bytes a hex text spells (lower or upper case, no separators).
inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}
} // namespace ZynTest
