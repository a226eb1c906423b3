#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Install
{

// The engine's rule type "file": command,file,source path[,target path
// [,target file]].
//
//  - copy: refuses a directory at the target (33); renames an existing
//    target file aside to a transaction backup,
//    creates the target path and copies the source (data, mode bits, user.*
//    extended attributes) into a file it creates exclusively, never through a
//    link. Roll-back removes the copy, puts the backup back and removes the
//    directories the copy made (deepest first, while empty); finalize deletes
//    the backup.
//  - delete (and deferdelete): renames the target file to a transaction
//    backup; roll-back puts it back, finalize deletes it.
//  - move: renames the source file to the target path when the source exists
//    and nothing is there; final.
//  - forcedelete: removes an empty directory at the target, or else every
//    non-directory entry of the target path matching the glob; final.
//  - any other word: nothing ("Unknown").
class YFileRule : public YRule
{
public:
    // Raises 58 "Invalid component count<n>" unless there are 3 to 5.
    YFileRule(YInstaller* installer, const Zyn::YString& text);
    ~YFileRule() override;

    Zyn::YString GetDescription() const override;

    // The name of a transaction backup of path: its last part,
    // "transaction_backup" and a random version-4 UUID, beside it.
    static Zyn::File::YPath MakeBackupPath(const Zyn::File::YPath& path);

    // The time the copy loop sleeps before each 64 KiB it copies; zero
    // outside tests, which set it to pace a copy they cancel.
    static void SetCopyChunkDelayForTest(unsigned int milliseconds);

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);
    // Copies one file into a new file at target; a failure after the target
    // was created deletes it.
    void CopyFile(const Zyn::File::YPath& source, const Zyn::File::YPath& target);
    // Deletes one file; a failure is logged, never raised.
    void DeleteFile(const Zyn::File::YPath& path);
    // Creates the missing directories of m_targetPath one by one, keeping
    // those this rule made in m_madeDirectories.
    void CreateTargetPath();

    Zyn::File::YPath TargetFile() const;
    Zyn::File::YPath SourceFile() const;
    Zyn::File::YPath MoveTarget() const;

    Zyn::YString m_command;
    Zyn::File::YPath m_file;
    Zyn::File::YPath m_sourcePath;
    Zyn::File::YPath m_targetPath;
    Zyn::File::YPath m_targetFile;
    Zyn::File::YPath m_renamedFile;
    // A copy made the target file (and no file stood there before).
    bool m_createdTarget;
    // The directories a copy made, outermost first.
    std::vector<Zyn::File::YPath> m_madeDirectories;
};

} // namespace Install
} // namespace Zyn
