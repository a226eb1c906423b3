#pragma once

#include <vector>

#include <boost/function.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Backup
{

// The name of one object inside a job: a sequence of components from the
// root container's child down to the object. Below the file-systems object
// each component names one file-system entry by its name exactly as stored
// (class CLASS_DIRECTORY for a directory, CLASS_ENTRY for any other entry,
// subclass 0). A value type; a path is used by one thread at a time.
//
// Text form (operator Zyn::YString, read back by the constructor from text):
// the empty text for the empty path, otherwise for each component "/", the
// class id in decimal, ",", the subclass id in decimal, ",", the name and,
// when the display name is not empty, "," and the display name. In names the
// bytes "%", "/", ",", 0x00-0x1F and 0x7F are written as "%" and two
// upper-case hexadecimal digits; every other byte stands for itself, so names
// that are not UTF-8 keep their bytes.
//
// Equality and ordering compare class id, subclass id and name of each
// component in turn (a shorter path that is a prefix orders first); the
// display name takes no part, so two paths of the same object are equal.
class YJobPath
{
public:
    // The component classes of file-system entries.
    static constexpr unsigned int CLASS_DIRECTORY = 1538;
    static constexpr unsigned int CLASS_ENTRY = 1539;
    // The count that takes every component to the end.
    static constexpr unsigned long TO_END = static_cast<unsigned long>(-1);

    struct Component
    {
        Component()
            : m_classId(0)
            , m_subclassId(0)
        {
        }
        // The display name is kept only when it differs from the name.
        Component(const Zyn::YString& name, const Zyn::YString& displayName, unsigned int classId,
                  unsigned short subClassId)
            : m_classId(classId)
            , m_subclassId(subClassId)
            , m_name(name)
            , m_displayName(displayName == name ? Zyn::YString() : displayName)
        {
        }
        Component(const Component& other) = default;
        Component(Component&& other) noexcept = default;
        Component& operator=(const Component& other) = default;
        Component& operator=(Component&& other) noexcept = default;

        // The display name, or the name when it has none.
        const Zyn::YString& GetDisplayName() const
        {
            return m_displayName.empty() ? m_name : m_displayName;
        }
        bool IsFileSystemEntry() const
        {
            return m_classId == CLASS_DIRECTORY || m_classId == CLASS_ENTRY;
        }

        // Class id, subclass id and name; the display name takes no part.
        bool operator==(const Component& other) const;
        bool operator!=(const Component& other) const { return !(*this == other); }
        bool operator<(const Component& other) const;

        unsigned int m_classId;
        unsigned short m_subclassId;
        Zyn::YString m_name;
        Zyn::YString m_displayName;
    };

    // Whether name can name one file-system entry inside its directory:
    // not "", "." or "..", and no "/" or NUL byte in it. Such a name cannot
    // make a path leave the directory it is joined to.
    static bool IsSafeFilesystemName(const Zyn::YString& name);
    // Raises YError 58 naming where when name is not IsSafeFilesystemName.
    static void RequireSafeFilesystemName(const Zyn::YString& name, const char* where);

    YJobPath() = default;
    // count components of path from index start; TO_END (or any count that
    // runs past the end) takes them up to the end. A start beyond the
    // component count raises YError 58.
    YJobPath(const YJobPath& path, unsigned long start, unsigned long count);
    // Reads the text form; the empty text gives the empty path. Text that is
    // not a text form, or a file-system entry component whose name is not
    // IsSafeFilesystemName, raises YError 58 and builds nothing.
    explicit YJobPath(const Zyn::YString& text);
    YJobPath(const YJobPath& other) = default;
    YJobPath(YJobPath&& other) noexcept = default;
    YJobPath& operator=(const YJobPath& other) = default;
    YJobPath& operator=(YJobPath&& other) noexcept = default;

    // A file-system entry component whose name is not IsSafeFilesystemName
    // raises YError 58 and is not appended.
    void AppendComponent(const Component& component);
    YJobPath& operator+=(const Component& component);

    unsigned long GetComponentCount() const { return m_components.size(); }
    bool IsEmpty() const { return m_components.empty(); }
    // The component at index (0 the first); an index beyond the end raises
    // YError 58. GetRoot and GetLeaf are the first and the last; on the
    // empty path they raise YError 58.
    const Component& GetComponent(unsigned long index) const;
    const Component& GetRoot() const;
    const Component& GetLeaf() const;
    // Drops the last component; the empty path stays empty.
    void RemoveLeaf();

    // True when this path starts with every component of other (a path is
    // within itself; every path is within the empty path).
    bool IsWithin(const YJobPath& other) const;

    // The file-system path that the file-system entry components name: "/"
    // followed by their names joined with "/", in order (components of other
    // classes are skipped); "/" when there are none. A name that is not
    // IsSafeFilesystemName (the public members can be set directly) raises
    // YError 58, so the result never leaves "/" nor drops a byte.
    Zyn::File::YPath GetFilesystemPortion() const;
    // base followed by one component per name of path ("/"-separated, empty
    // names skipped): CLASS_DIRECTORY for every name but the last, which is
    // CLASS_DIRECTORY when folder is set and CLASS_ENTRY otherwise. "/" adds
    // nothing, so FromFilePath(base, "/", true) is base. A "." or ".." name
    // or a NUL byte raises YError 58.
    static YJobPath FromFilePath(const YJobPath& base, const Zyn::File::YPath& path, bool folder);

    // The display names (names where no display name is set) joined with
    // "/"; the empty text for the empty path.
    Zyn::YString GetDisplayPath() const;
    // The text form (see the class comment).
    Zyn::YString AsString() const;
    operator Zyn::YString() const { return AsString(); }

    bool operator==(const YJobPath& other) const;
    bool operator!=(const YJobPath& other) const { return !(*this == other); }
    bool operator<(const YJobPath& other) const;

private:
    std::vector<Component> m_components;
};

// Maps a file-system path and its directory flag to a job path (the object's
// conversion of backed-up paths).
typedef boost::function<YJobPath(Zyn::File::YPath, bool)> JobPathFunction;

} // namespace Backup
