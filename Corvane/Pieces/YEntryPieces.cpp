/*
 * Builds the remove, exclude, file_error and enum_error pieces and turns them into JSON, back
 * again, and into a line for the log. Each can be made from its values or from a JSON object; the
 * second way starts with placeholders and lets FromJSON fill them in. ToJSON and FromJSON both
 * call the base class first and then handle their own fields, and they must agree on keys and
 * value types. The two error pieces share all of this through one base and differ in their
 * PieceType text.
 */
#include <utility>

#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
// The one code that YErrorPieceBase::FromJSON passes on when it reads the info text.
const unsigned int kErrorCancelled = 68; // ZYNERR_OPERATOR_CANCEL
} // namespace

// remove

YRemovePiece::YRemovePiece(unsigned long long sequenceId, unsigned int groupId,
                           unsigned int subgroupId, Backup::YJobPath path,
                           unsigned long long databaseId, Zyn::YString sourceTag)
    : YPieceBase(sequenceId, groupId, subgroupId)
    , m_path(std::move(path))
    , m_databaseId(databaseId)
    , m_sourceTag(std::move(sourceTag))
{
}

// The zeros are placeholders until FromJSON has run. If it throws, the constructor fails too, so
// no half-read piece is ever handed out.
YRemovePiece::YRemovePiece(const Zyn::JSON::YObject& object)
    : YPieceBase(0, 0, 0)
    , m_databaseId(0)
{
    FromJSON(object);
}

Zyn::YString YRemovePiece::PieceType() const
{
    return "remove";
}

// The keys and types set here are the ones FromJSON asks for; a change to one side needs the same
// change on the other.
Zyn::JSON::YObject YRemovePiece::ToJSON() const
{
    Zyn::JSON::YObject object = YPieceBase::ToJSON();
    object.Put("path", Zyn::JSON::YValue::Create<Backup::YJobPath>(m_path));
    object.Set<unsigned long long>("database_id", m_databaseId);
    object.Set<Zyn::YString>("source_tag", m_sourceTag);
    return object;
}

// Members are replaced one by one as they are read. When a later key fails, the earlier ones
// already hold new values, so a piece that was being reused should be dropped after an exception.
void YRemovePiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YPieceBase::FromJSON(object);
    m_path = object.Get<Backup::YJobPath>("path", kLogZynExc);
    m_databaseId = object.Get<unsigned long long>("database_id", kLogZynExc);
    m_sourceTag = object.Get<Zyn::YString>("source_tag", kLogZynExc);
}

Zyn::YString YRemovePiece::GetLogString() const
{
    Zyn::YStream text;
    text << YPieceBase::GetLogString() << " source_tag: " << m_sourceTag
         << " path: " << Zyn::YString(m_path) << " database_id: " << m_databaseId;
    return Zyn::YString(text);
}

// exclude

YExcludePiece::YExcludePiece(unsigned long long sequenceId, unsigned int groupId,
                             unsigned int subgroupId, Backup::YJobPath path, Zyn::YString sourceTag)
    : YPieceBase(sequenceId, groupId, subgroupId)
    , m_path(std::move(path))
    , m_sourceTag(std::move(sourceTag))
{
}

// The path and source tag start out default-constructed, and FromJSON sets them both.
YExcludePiece::YExcludePiece(const Zyn::JSON::YObject& object)
    : YPieceBase(0, 0, 0)
{
    FromJSON(object);
}

Zyn::YString YExcludePiece::PieceType() const
{
    return "exclude";
}

// Differs from the remove piece in having no database_id.
Zyn::JSON::YObject YExcludePiece::ToJSON() const
{
    Zyn::JSON::YObject object = YPieceBase::ToJSON();
    object.Put("path", Zyn::JSON::YValue::Create<Backup::YJobPath>(m_path));
    object.Set<Zyn::YString>("source_tag", m_sourceTag);
    return object;
}

// Replaces members as it reads, like YRemovePiece::FromJSON, so a failure can leave the path new
// and the source tag old.
void YExcludePiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YPieceBase::FromJSON(object);
    m_path = object.Get<Backup::YJobPath>("path", kLogZynExc);
    m_sourceTag = object.Get<Zyn::YString>("source_tag", kLogZynExc);
}

Zyn::YString YExcludePiece::GetLogString() const
{
    Zyn::YStream text;
    text << YPieceBase::GetLogString() << " source_tag: " << m_sourceTag
         << " path: " << Zyn::YString(m_path);
    return Zyn::YString(text);
}

// errors

YErrorPieceBase::YErrorPieceBase(unsigned long long sequenceId, unsigned int groupId,
                                 unsigned int subgroupId, Backup::YJobPath path,
                                 const Zyn::Exception::YError& error, Zyn::YString sourceTag)
    : YPieceBase(sequenceId, groupId, subgroupId)
    , m_path(std::move(path))
    , m_error(error)
    , m_sourceTag(std::move(sourceTag))
{
}

// The error becomes an object of its own under "error", which keeps its "type" and "info" apart
// from the piece's own keys.
Zyn::JSON::YObject YErrorPieceBase::ToJSON() const
{
    Zyn::JSON::YObject object = YPieceBase::ToJSON();
    object.Put("path", Zyn::JSON::YValue::Create<Backup::YJobPath>(m_path));
    Zyn::JSON::YObject error;
    error.Set<unsigned int>("type", static_cast<unsigned int>(m_error.GetType()));
    error.Set<unsigned int>("original_ccode", m_error.GetOriginalCcode());
    // Output only: FromJSON does not read the name back.
    error.Set<Zyn::YString>("name", m_error.GetName());
    error.Set<unsigned int>("ccode", m_error.GetCcode());
    error.Set<Zyn::YString>("info", m_error.GetInfo());
    error.Set<unsigned int>("log_type", m_error.GetMessageMask());
    // Moved because the local object is not needed again.
    object.Set<Zyn::JSON::YObject>("error", std::move(error));
    object.Set<Zyn::YString>("source_tag", m_sourceTag);
    return object;
}

// Path and error are collected in locals first, so a failure inside the error object leaves m_path
// and m_error as they were. The source tag is read last, after both have been replaced.
void YErrorPieceBase::FromJSON(const Zyn::JSON::YObject& object)
{
    YPieceBase::FromJSON(object);
    Backup::YJobPath path = object.Get<Backup::YJobPath>("path", kLogZynExc);
    const Zyn::JSON::YObject& errorObject = object.Get<Zyn::JSON::YObject>("error", kLogZynExc);
    Zyn::Exception::YError error;
    // An error object without "ccode" gives a default-constructed error and its other keys are
    // ignored. Once "ccode" is there, "type", "original_ccode" and "log_type" must be readable as
    // well, while "info" may fail.
    if (errorObject.FindOpt("ccode"))
    {
        error.SetCcode(errorObject.Get<unsigned int>("ccode", kLogZynExc));
        const unsigned int type = errorObject.Get<unsigned int>("type", kLogZynExc);
        error.SetOriginalCcode(type, errorObject.Get<unsigned int>("original_ccode", kLogZynExc));
        Zyn::YString info;
        try
        {
            info = errorObject.Get<Zyn::YString>("info", kLogZynExc);
        }
        catch (const Zyn::Exception::YError& failure)
        {
            // An info that is missing or not a text leaves it empty; only a
            // cancellation goes on.
            if (failure.GetCcode() == kErrorCancelled)
                throw;
        }
        // Empty when the info could not be read; the codes set above are kept all the same.
        error.SetInfo(info);
        error.SetMessageMask(errorObject.Get<unsigned int>("log_type", kLogZynExc));
    }
    m_path = std::move(path);
    m_error = error;
    m_sourceTag = object.Get<Zyn::YString>("source_tag", kLogZynExc);
}

Zyn::YString YErrorPieceBase::GetLogString() const
{
    Zyn::YStream text;
    text << YPieceBase::GetLogString() << " source_tag: " << m_sourceTag
         << " path: " << Zyn::YString(m_path) << " error: " << m_error;
    return Zyn::YString(text);
}

YFileErrorPiece::YFileErrorPiece(unsigned long long sequenceId, unsigned int groupId,
                                 unsigned int subgroupId, Backup::YJobPath path,
                                 const Zyn::Exception::YError& error, Zyn::YString sourceTag)
    : YErrorPieceBase(sequenceId, groupId, subgroupId, std::move(path), error, std::move(sourceTag))
{
}

// Passes empty values to the base, then runs the FromJSON inherited from YErrorPieceBase, which
// reads the path, error and source tag.
YFileErrorPiece::YFileErrorPiece(const Zyn::JSON::YObject& object)
    : YErrorPieceBase(0, 0, 0, Backup::YJobPath(), Zyn::Exception::YError(), Zyn::YString())
{
    FromJSON(object);
}

// This text is what tells a file error from an enumeration error in this code, as the fields of
// the two are the same.
Zyn::YString YFileErrorPiece::PieceType() const
{
    return "file_error";
}

YEnumErrorPiece::YEnumErrorPiece(unsigned long long sequenceId, unsigned int groupId,
                                 unsigned int subgroupId, Backup::YJobPath path,
                                 const Zyn::Exception::YError& error, Zyn::YString sourceTag)
    : YErrorPieceBase(sequenceId, groupId, subgroupId, std::move(path), error, std::move(sourceTag))
{
}

// Built in the same way as the file error piece, with the reading left to the shared base.
YEnumErrorPiece::YEnumErrorPiece(const Zyn::JSON::YObject& object)
    : YErrorPieceBase(0, 0, 0, Backup::YJobPath(), Zyn::Exception::YError(), Zyn::YString())
{
    FromJSON(object);
}

Zyn::YString YEnumErrorPiece::PieceType() const
{
    return "enum_error";
}
} // namespace Pieces
} // namespace Corvane
