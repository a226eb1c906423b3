#pragma once
// Shared by the pieces' tests: metadata of real files as the object makes it
// (the record and the hash text of its compact JSON text), and a Python
// reference for hash texts.

#include <fstream>
#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Corvane/Pieces/YPieceBase.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/File/YPath.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace PieceTest
{
inline Backup::YJobPath JobPathOf(const Zyn::File::YPath& path, bool directory)
{
    Backup::YJobPath base;
    base += Backup::YJobPath::Component("File Systems", "", 1814, 7);
    return Backup::YJobPath::FromFilePath(base, path, directory);
}

// The hash of bytes, as a data piece carries it.
inline Zyn::Crypto::Hash<36u> HashOf(const std::string& bytes)
{
    Zyn::Crypto::YQovHasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize();
}

// The hash text of text's bytes.
inline Zyn::YString QovHashText(const std::string& bytes)
{
    return Corvane::Pieces::HashText(HashOf(bytes));
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Described
{
    boost::shared_ptr<Backup::File::YMetadataBase> metadata;
    Zyn::YString hash;
};

// The metadata of the entry at path and its hash text.
inline Described Describe(const std::string& path)
{
    Backup::File::YFile file;
    file.Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
              Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
    Described described;
    described.metadata = Backup::File::YMetadataBase::ConstructFromFile(file, &JobPathOf);
    described.hash = QovHashText(described.metadata->GetJSON().AsString(false));
    return described;
}

// Python's md5 then sha1 of the bytes given as hexadecimal on its input.
const char kPythonQovHash[] = R"(
import hashlib, sys
data = bytes.fromhex(sys.stdin.read().strip())
sys.stdout.write(hashlib.md5(data).hexdigest() + hashlib.sha1(data).hexdigest())
)";
} // namespace PieceTest
