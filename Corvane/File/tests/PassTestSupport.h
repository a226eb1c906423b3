#pragma once

// Shared by the pass tests and their helper program: selections written as
// text, a stand-in for the object's database side, a driver that plays the
// object's streams against a pass, and the Python reference of the second
// pass, written from its table of what each entry yields.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Corvane/File/IDatabase.h"
#include "Corvane/File/IFileManager.h"
#include "Corvane/File/YFileAction.h"
#include "Corvane/File/YFileManagerBase.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace PassTest
{
using Corvane::File::YFileAction;

inline Zyn::File::YPath Path(const std::string& text)
{
    return Zyn::File::YPath(Zyn::YString(text));
}

// One rule a line: "include|exclude tree|dir any|<glob> <anchor>" (the anchor
// is the rest of the line).
inline Backup::File::YSelectionManager ParseSelections(const std::string& spec)
{
    Backup::File::YSelectionManager selections;
    std::istringstream lines(spec);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty())
            continue;
        std::istringstream words(line);
        std::string kind, recursion, match;
        words >> kind >> recursion >> match;
        std::string anchor;
        std::getline(words, anchor);
        anchor.erase(0, anchor.find_first_not_of(' '));
        if ((kind != "include" && kind != "exclude") || (recursion != "tree" && recursion != "dir"))
            throw std::runtime_error("bad selection line: " + line);
        const auto selection = kind == "include"
                                   ? Backup::File::YSelectionDescriptor::SELECTION_INCLUDE
                                   : Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE;
        const auto depth = recursion == "tree"
                               ? Backup::File::YSelectionDescriptor::RECURSION_TREE
                               : Backup::File::YSelectionDescriptor::RECURSION_DIRECTORY;
        if (match == "any")
            selections.Add(Path(anchor), Zyn::Match::AnyDescriptor(), depth, selection, true);
        else
            selections.Add(Path(anchor), Zyn::Match::GlobDescriptor(Zyn::YString(match), true),
                           depth, selection, true);
    }
    return selections;
}

// The object's answers to a pass, kept as a backup would: every action
// handed to a stream is one uncommitted group of that stream until the
// stream commits, and an included directory is backed up in this job.
class FakeObject : public Corvane::File::IDatabase
{
public:
    unsigned long long GetFileDatabaseId(const Zyn::File::YPath&) const override { return 0; }
    bool UncommittedGroupsExist() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& stream : m_uncommitted)
            if (stream.second != 0)
                return true;
        return false;
    }
    bool WasBackedUpThisJob(const Zyn::File::YPath& path) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_backedUp.count(path.AsUnixPath()) != 0;
    }

    void Handed(const std::string& stream, const YFileAction& action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (action.GetType())
        {
        case YFileAction::INCLUDE:
            if (action.m_isDirectory)
                m_backedUp.insert(action.m_path.AsUnixPath());
            ++m_uncommitted[stream];
            break;
        case YFileAction::EXCLUDE:
        case YFileAction::REMOVE:
        case YFileAction::FILE_ERROR:
        case YFileAction::ENUM_ERROR:
            ++m_uncommitted[stream];
            break;
        default:
            break;
        }
    }
    // A closed stream's groups no longer hold the object back.
    void Closed(const std::string& stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uncommitted.erase(stream);
    }
    void Commit(const std::string& stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uncommitted[stream] = 0;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, unsigned int> m_uncommitted;
    std::set<std::string> m_backedUp;
};

// The second pass with its phase in view.
class ObservedFileManager : public Corvane::File::YFileManager
{
public:
    using YFileManager::YFileManager;
    bool InFilePhase()
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_enumerationStep == ONLY_FILES;
    }
    void SetStep(EnumerationStep step)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        m_enumerationStep = step;
    }
};

// One action as a stream received it.
struct Record
{
    std::string stream;
    // "D" when handed out in the directory phase, "F" in the file phase (as
    // the phase test passed to Drive says), "-" where there is none.
    std::string phase;
    YFileAction::ActionType type;
    bool isDirectory;
    std::string path;
    std::string tag;
    unsigned int code;
    unsigned int mask;
    std::string info;
    unsigned long long databaseId;
};

inline bool IsWalkAction(YFileAction::ActionType type)
{
    return type == YFileAction::INCLUDE || type == YFileAction::EXCLUDE ||
           type == YFileAction::REMOVE || type == YFileAction::FILE_ERROR ||
           type == YFileAction::ENUM_ERROR;
}

// Plays streams "s0" ... against the pass in an order drawn from seed, as
// the object would: a stream told COMMIT_REQUIRED has its groups committed
// by the appliance before it asks again; a stream that got NO_MORE_FILES
// asks no more. Ends when every stream is done, or fails after limit calls.
// closeAfter, when not 0, closes the stream that received that many walk
// actions first: it asks no more and the pass is told. inFilePhase says,
// after each call, which phase the pass is in.
inline std::vector<Record> Drive(Corvane::File::IFileManager& pass, FakeObject& object,
                                 unsigned int streams, unsigned int seed,
                                 const std::function<bool()>& inFilePhase,
                                 unsigned long long limit = 1000000, unsigned int closeAfter = 0)
{
    std::vector<std::string> active;
    for (unsigned int i = 0; i < streams; ++i)
        active.push_back("s" + std::to_string(i));
    std::map<std::string, unsigned int> received;
    std::mt19937 random(seed);
    std::vector<Record> records;
    for (unsigned long long call = 0; !active.empty(); ++call)
    {
        if (call == limit)
            throw std::runtime_error("the pass did not end");
        const size_t index = random() % active.size();
        const std::string stream = active[index];
        YFileAction action = pass.NextFile(Zyn::YString(stream));
        object.Handed(stream, action);
        const bool filePhase = inFilePhase ? inFilePhase() : false;
        records.push_back(Record{stream, inFilePhase ? (filePhase ? "F" : "D") : "-",
                                 action.GetType(), action.m_isDirectory, action.m_path.AsUnixPath(),
                                 action.GetSourceTag(), action.m_error.GetCcode(),
                                 action.m_error.GetMessageMask(), action.m_error.GetInfo(),
                                 action.m_databaseId});
        if (action.GetType() == YFileAction::COMMIT_REQUIRED)
            object.Commit(stream);
        if (action.GetType() == YFileAction::NO_MORE_FILES)
            active.erase(active.begin() + static_cast<long>(index));
        else if (IsWalkAction(action.GetType()) && closeAfter != 0 &&
                 ++received[stream] == closeAfter && active.size() > 1)
        {
            active.erase(active.begin() + static_cast<long>(index));
            object.Closed(stream);
            pass.BackupStreamClosed(Zyn::YString(stream));
            closeAfter = 0;
        }
    }
    return records;
}

// "<phase> <TYPE> <isDir> <path>" a line for each walk action, in the order
// they were handed out.
inline std::string Format(const std::vector<Record>& records)
{
    std::string text;
    for (const Record& record : records)
    {
        if (!IsWalkAction(record.type))
            continue;
        text += record.phase + " " + YFileAction::ActionToString(record.type) + " " +
                (record.isDirectory ? "1" : "0") + " " + record.path + "\n";
    }
    return text;
}

// Makes a test tree under argv[1] from the seed argv[2]: directories a, b/c,
// g, h and other, each with a random subtree of files and directories named
// *.bin, *.txt and *.tmp; a/skip; a FIFO, a socket, links to a directory
// and to nowhere, and a name that is not UTF-8.
const char* const s_makeTree = R"(
import os, random, socket, sys
top = os.fsencode(sys.argv[1]); rnd = random.Random(int(sys.argv[2]))
def j(*parts): return os.path.join(*parts)
def fill(d, depth):
    os.makedirs(d, exist_ok=True)
    for i in range(rnd.randint(0, 5)):
        name = rnd.choice([b'f%d.bin', b'n%d.txt', b't%d.tmp']) % i
        with open(j(d, name), 'wb') as f: f.write(os.urandom(rnd.randint(0, 64)))
    if depth < 3:
        for i in range(rnd.randint(0, 3)):
            fill(j(d, rnd.choice([b'd%d', b'x%d.tmp', b'y%d.txt']) % i), depth + 1)
for sub, depth in ((b'a', 0), (b'a/skip', 1), (b'b/c', 0), (b'b/other', 1), (b'g', 0), (b'h', 0), (b'other', 0)):
    fill(j(top, sub), depth)
os.mkfifo(j(top, b'a', b'fifo'))
s = socket.socket(socket.AF_UNIX); s.bind(j(top, b'b', b'c', b'sock')); s.close()
os.symlink(b'../g', j(top, b'a', b'linkdir'))
os.symlink(b'nowhere', j(top, b'a', b'dangling'))
open(j(top, b'a', b'\xff\xfe.bin'), 'wb').close()
)";

// The selections of the test tree at top.
inline std::string TreeSelections(const std::string& top)
{
    return "include tree any " + top + "/a\n" + "include tree any " + top + "/b/c\n" +
           "exclude tree *.tmp " + top + "\n" + "exclude tree any " + top + "/a/skip\n" +
           "include tree *.txt " + top + "/g\n" + "include dir any " + top + "/h\n" +
           "include tree any " + top + "/missing\n";
}

// The selection rule of the backup-support library, in Python, for the
// references below: parse(text) reads selections as ParseSelections does,
// seltype(rules, path) gives 0 (not selected), 1 (selection parent), 2
// (selected) or 3 (excluded). An exclusion applies to a path when a name
// below its anchor matches (only the first for a directory-level rule); an
// include applies when the path's own name matches; a path is a selection
// parent when it is an include anchor or above one, or lies below the
// anchor of a tree include whose rule is not "any".
const char* const s_selectionRule = R"(
import os, re, stat, sys
def parse(text):
    rules = []
    for line in text.split(b'\n'):
        if not line: continue
        kind, rec, match, anchor = line.split(b' ', 3)
        rules.append((kind, rec, match, anchor))
    return rules
def glob(pattern, name):
    rx = b''.join(b'.*' if c == b'*' else b'.' if c == b'?' else re.escape(c) for c in (pattern[i:i+1] for i in range(len(pattern))))
    return re.fullmatch(rx, name, re.S) is not None
def matches(rule, name): return rule[2] == b'any' or glob(rule[2], name)
def below(path, anchor):
    if anchor == b'/': return 1 if len(path) > 1 and path[:1] == b'/' else None
    if len(path) <= len(anchor) + 1 or path[len(anchor):len(anchor)+1] != b'/' or not path.startswith(anchor): return None
    return len(anchor) + 1
def applies(rule, path):
    off = below(path, rule[3])
    if off is None: return False
    last = path.rfind(b'/')
    if rule[1] == b'dir' and last >= off: return False
    return matches(rule, path[last+1:])
def applies_or_ancestor(rule, path):
    off = below(path, rule[3])
    if off is None: return False
    names = path[off:].split(b'/')
    if rule[1] == b'dir': names = names[:1]
    return any(n and matches(rule, n) for n in names)
def seltype(rules, path):
    if any(r[0] == b'exclude' and applies_or_ancestor(r, path) for r in rules): return 3
    if any(r[0] == b'include' and applies(r, path) for r in rules): return 2
    for r in rules:
        if r[0] != b'include': continue
        if path == r[3] or below(r[3], path) is not None: return 1
        if r[1] == b'tree' and r[2] != b'any' and below(path, r[3]) is not None: return 1
    return 0
def include_tops(rules):
    anchors = [r[3] for r in rules if r[0] == b'include']
    return sorted({a for a in anchors if not any(below(a, o) is not None for o in anchors)})
)";

// What the second pass hands out, from its table of what each entry
// yields: reads the selections on standard input and writes Format's lines.
// argv[1], when given, is the path of the entry at which the walk of its
// directory is made to fail.
const std::string s_secondPassReference = std::string(s_selectionRule) + R"(
rules = parse(sys.stdin.buffer.read())
forced = os.fsencode(sys.argv[1]) if len(sys.argv) > 1 else None
roots = [r for r in include_tops(rules) if os.path.lexists(r)]
out = []
def emit(phase, kind, isdir, path): out.append(b'%s %s %d %s\n' % (phase, kind, isdir, path))
def special(st): return stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode) or stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)
def listing(d):
    with os.scandir(d) as it: return [e.path for e in it]
backed = set()
def walk(phase, d, unsent):
    try: entries = listing(d)
    except OSError: entries = None
    if entries is None:
        emit(phase, b'ENUM_ERROR', 1, d)
    else:
        for p in entries:
            if p == forced:
                emit(phase, b'ENUM_ERROR', 1, d); break
            st = os.lstat(p); isdir = stat.S_ISDIR(st.st_mode)
            if phase == b'D' and not isdir and not unsent: continue
            if special(st): continue
            if phase == b'F' and isdir and p not in backed: continue
            t = seltype(rules, p)
            if t == 3: emit(phase, b'EXCLUDE', isdir, p); continue
            if t != 2:
                if isdir and t == 1:
                    if phase == b'D': unsent.append(p)
                    walk(phase, p, unsent)
                continue
            if phase == b'D':
                while unsent:
                    q = unsent.pop(0); backed.add(q); emit(b'D', b'INCLUDE', 1, q)
            if phase == b'D' and isdir: backed.add(p); emit(b'D', b'INCLUDE', 1, p)
            if phase == b'F' and not isdir: emit(b'F', b'INCLUDE', 0, p)
            if isdir: walk(phase, p, unsent)
    if unsent: unsent.pop()
for root in reversed(roots):
    unsent = []; p = root
    while p and p != b'/': unsent.insert(0, p); p = os.path.dirname(p)
    walk(b'D', root, unsent)
for root in reversed(roots):
    walk(b'F', root, [])
sys.stdout.buffer.write(b''.join(out))
)";

// What the remove pass hands out, from its table: argv[1] is the agent
// database file, argv[2] the job's backup session time; standard input holds
// the remove-unselected, second-pass and third-pass selections, separated by
// lines "--". Writes "REMOVE <isDir> <databaseId> <tag> <path>" a line, files
// first, then directories, each in the database's order (descending stored
// path), or "ERROR <path>" and stops at a record this job backed up that is
// no longer selected.
const std::string s_removeReference = std::string(s_selectionRule) + R"(
import sqlite3
unselected, second, third = (parse(t) for t in sys.stdin.buffer.read().split(b'\n--\n'))
db = sqlite3.connect(sys.argv[1]); db.text_factory = bytes
session = int(sys.argv[2])
out = []
for isdir in (0, 1):
    for path, time, dbid in db.execute('SELECT path, backupSessionTime, databaseId FROM file_info WHERE isDirectory=? ORDER BY path DESC', (isdir,)):
        if len(path) > 1: path = path[:-1]
        mine = time == session
        if not mine:
            t2 = seltype(second, path); t3 = seltype(third, path)
            if t2 == 2 or (t2 == 1 and t3 == 0):
                out.append(b'REMOVE %d %d removemgr %s\n' % (isdir, dbid, path)); continue
        if seltype(unselected, path) not in (1, 2):
            if mine:
                out.append(b'ERROR %s\n' % path); break
            out.append(b'REMOVE %d %d removeunsel %s\n' % (isdir, dbid, path))
    else: continue
    break
sys.stdout.buffer.write(b''.join(out))
)";

} // namespace PassTest
