/*
 * Turns job paths into plain file paths and builds the JSON job paths that a job is set up with.
 * Both parsers walk the components in order, append the names of directory and entry components to
 * one slash-separated path and leave out the names of other classes; the class of the last
 * component settles whether the result is a directory. The builders go the other way and put the
 * File Systems component first. A parser that returns false can leave its output half filled, so
 * callers must look at the result before the output.
 */
#include "JobPaths.h"

namespace Load
{
namespace
{
int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%2F" gives 2 * 16 + 15 = 47, a slash. A "%" with fewer than two characters after it, or with
// one that is not a hexadecimal digit, fails the whole field.
bool Unescape(const std::string& field, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] != '%')
        {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size())
            return false;
        const int high = Hex(field[i + 1]);
        const int low = Hex(field[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

Zyn::JSON::YObject Component(unsigned int classId, unsigned int subclassId, const std::string& name)
{
    Zyn::JSON::YObject component;
    component.Set<unsigned int>("class_id", classId);
    component.Set<unsigned int>("subclass_id", subclassId);
    component.Set<Zyn::YString>("name", Zyn::YString(name));
    return component;
}
} // namespace

bool ParseJobPathText(const std::string& text, FilePath& out)
{
    out = FilePath();
    if (text.empty() || text[0] != '/')
        return false;
    // For "/1814,7,File Systems/1538,0,tmp/1539,0,a" the loop yields "/tmp/a" and a last class of
    // 1539, so not a directory.
    std::size_t at = 1;
    unsigned long leaf = 0;
    // The bound includes the end of the text on purpose: after a trailing slash one empty part is
    // still read, and it fails below for want of commas.
    while (at <= text.size())
    {
        const std::size_t slash = text.find('/', at);
        const std::string part =
            text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        const std::size_t first = part.find(',');
        const std::size_t second = first == std::string::npos ? first : part.find(',', first + 1);
        if (second == std::string::npos)
            return false;
        // The name ends at a third comma if there is one; what follows it is ignored.
        const std::size_t third = part.find(',', second + 1);
        unsigned long classId = 0;
        try
        {
            classId = std::stoul(part.substr(0, first));
        }
        catch (const std::exception&)
        {
            return false;
        }
        std::string name;
        // Unescaping comes after the splitting, so an escaped slash or comma stays part of its
        // name.
        if (!Unescape(part.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                         : third - second - 1),
                      name))
            return false;
        if (classId == kDirectoryClass || classId == kEntryClass)
            out.path += "/" + name;
        leaf = classId;
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (out.path.empty())
        out.path = "/";
    out.isDirectory = leaf == kDirectoryClass;
    return true;
}

bool ParseJobPathJson(const Zyn::JSON::YObject& path, FilePath& out)
{
    out = FilePath();
    const boost::shared_ptr<Zyn::JSON::YValue>& components = path.FindOpt("components");
    if (!components || !components->IsArray())
        return false;
    unsigned long long leaf = 0;
    for (const auto& value : components->AsArray())
    {
        if (!value || !value->IsObject())
            return false;
        const Zyn::JSON::YObject& component = value->AsObject();
        // A component without a class counts as class 0, which adds no name. Unlike the text form,
        // the name is taken as it stands, without unescaping.
        leaf = component.GetOpt<unsigned long long>("class_id", 0);
        if (leaf == kDirectoryClass || leaf == kEntryClass)
            out.path += "/" + std::string(component.GetOpt<Zyn::YString>("name", ""));
    }
    if (out.path.empty())
        out.path = "/";
    out.isDirectory = leaf == kDirectoryClass;
    return true;
}

Zyn::JSON::YObject FileSystemsJobPath()
{
    Zyn::JSON::YArray components;
    components.push_back(
        Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(Component(1814, 7, "File Systems")));
    Zyn::JSON::YObject path;
    path.Set<Zyn::JSON::YArray>("components", std::move(components));
    return path;
}

Zyn::JSON::YObject DirectoryJobPath(const std::string& directory)
{
    Zyn::JSON::YArray components;
    components.push_back(
        Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(Component(1814, 7, "File Systems")));
    std::size_t at = 0;
    while (at < directory.size())
    {
        const std::size_t slash = directory.find('/', at);
        const std::size_t end = slash == std::string::npos ? directory.size() : slash;
        // Empty names are dropped: "/var//log/" gives "var" and "log", and "/" leaves the File
        // Systems component alone.
        if (end > at)
            components.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
                Component(kDirectoryClass, 0, directory.substr(at, end - at))));
        at = end + 1;
    }
    Zyn::JSON::YObject path;
    path.Set<Zyn::JSON::YArray>("components", std::move(components));
    return path;
}
} // namespace Load
