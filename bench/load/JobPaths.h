#pragma once

// Job paths as the load client reads and builds them: a file-system path
// below the file-systems object is one component per name, class 1538 for a
// directory and 1539 for any other entry. The text form that metadata
// records carry ("/384,0,/1814,7,File Systems/1538,0,tmp/...") has its
// components after "/", fields after "," and "%", "/", ",", control bytes
// and DEL written as "%" and two hexadecimal digits.

#include <string>
#include <vector>

#include "Zyn/JSON/YObject.h"

namespace Load
{
const unsigned int kDirectoryClass = 1538;
const unsigned int kEntryClass = 1539;

struct FilePath
{
    std::string path; // "/" and the names, bytes
    bool isDirectory = false;
};

// The file path of a job path's text form; false when it is malformed.
bool ParseJobPathText(const std::string& text, FilePath& out);
// The file path of a job path's JSON form ({"components": [...]}).
bool ParseJobPathJson(const Zyn::JSON::YObject& path, FilePath& out);
// The JSON job path of a directory below the file-systems object.
Zyn::JSON::YObject DirectoryJobPath(const std::string& directory);
Zyn::JSON::YObject FileSystemsJobPath();
} // namespace Load
