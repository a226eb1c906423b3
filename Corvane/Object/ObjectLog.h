#pragma once

// Log types, error codes and ids of the object model (beside JobLog.h's).

namespace Corvane
{
namespace Object
{
constexpr char kSourceFile[] = "Corvane/Object/YObjectBase";

constexpr unsigned int kLogObjectDescriptors = 0x2000022;
constexpr unsigned int kLogStreamPerformance = 0x2000026;
constexpr unsigned int kLogSystemPerformance = 0x2000027;

constexpr unsigned int kErrorInvalidCommandCode = 1; // ZYNERR_INVALID_COMMAND
constexpr unsigned int kErrorOperatorCancel = 68;    // ZYNERR_OPERATOR_CANCEL
constexpr unsigned int kErrorSqliteFailure = 155;    // ZYNERR_SQLITE_FAILURE
constexpr unsigned int kErrorSnapshotReleased = 467; // ODERR_ZEF_SNAPSHOT_RELEASED
constexpr unsigned int kErrorAgentDbOutOfSync = 516; // BKPERR_AGENT_DB_OUT_OF_SYNC
constexpr unsigned int kErrorStreamErrored = 523;    // BKPERR_STREAM_ERRORED

constexpr unsigned int kRootClassId = 384;
constexpr unsigned int kFileSystemsClassId = 1814;
constexpr unsigned int kDirectoryClassId = 1538;
// The object-info flag of kinds whose unchanged files are marked unchanged.
constexpr unsigned int kFlagMarksUnchanged = 2;
} // namespace Object
} // namespace Corvane
