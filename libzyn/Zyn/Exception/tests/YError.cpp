/*
 * Pins down how an error object turns a code and its type into a mapped code, name, description
 * and summary text. An error built with a code is immutable and keeps what was mapped at
 * construction, while one assigned a plain number is mutable and is mapped again when read. The
 * later tests cover the cached what() text, equality, reads from several threads, and the remote
 * variant, which is thrown as its own type and marks its summary as remote.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Exception/YRemoteError.h"

using Zyn::YString;
using Zyn::Exception::YError;
using Zyn::Exception::YRemoteError;

namespace
{
TEST(YError, EmptyErrorIsNotSetAndSummarisesNoError)
{
    YError error;
    EXPECT_FALSE(error.IsErrorSet());
    EXPECT_NO_THROW(error.ThrowIfSet());
    EXPECT_EQ(YString("Exception - Description: No Error Ccode: 0 Location: ::0"),
              error.GetSummary());
    EXPECT_STREQ("Exception - Description: No Error Ccode: 0 Location: ::0", error.what());
    EXPECT_FALSE(error.GetImmutable());
}

TEST(YError, ErrnoErrorIsMappedOnceAndImmutable)
{
    // The leading arguments are message mask, original code, type, line, file and function; ENOENT
    // of the errno type maps to 24.
    YError error(510, ENOENT, Zyn::Exception::EXCEPTION_TYPE_ERRNO, 42, "libzyn/Zyn/File/YFile",
                 "Open");
    EXPECT_TRUE(error.GetImmutable());
    EXPECT_TRUE(error.IsErrorSet());
    EXPECT_EQ(24u, error.GetCcode());
    EXPECT_EQ(unsigned(ENOENT), error.GetOriginalCcode());
    EXPECT_EQ(YString(std::strerror(ENOENT)), error.GetDescription());
    EXPECT_EQ(YString("ZYNERR_FILE_NOT_FOUND"), error.GetName());
    const YString expected = YString("Exception - Description: ") + std::strerror(ENOENT) +
                             " Original: " + std::to_string(ENOENT) +
                             " Mapped: 24 Location: Open:libzyn/Zyn/File/YFile:42";
    EXPECT_EQ(expected, error.GetSummary());

    // Setters change stored fields but reading never re-maps an immutable error.
    error.SetCcode(7);
    // The type comes first here, while the constructor takes the code before the type.
    error.SetOriginalCcode(Zyn::Exception::EXCEPTION_TYPE_CCODE, 66);
    error.SetInfo("later");
    EXPECT_EQ(7u, error.GetCcode());
    EXPECT_EQ(YString(std::strerror(ENOENT)), error.GetDescription());
}

TEST(YError, TypesMapToTheirCodes)
{
    // Type 0 keeps its code even when no description is known (48 gives "UNKNOWN"). Types 3 and 5
    // map errno values, and EIO ends at 111. Type 6 maps ENOENT to 24 as errno does but has one
    // fixed description. The remaining types give 111 with an empty description, even for 66,
    // which type 0 knows.
    const struct
    {
        unsigned int type;
        unsigned int code;
        unsigned int expectedCode;
        const char* expectedDescription; // null: the C library's errno text
    } cases[] = {
        {0, 66, 66, "Not found"},
        {0, 48, 48, "UNKNOWN"},
        {3, EADDRINUSE, 93, nullptr},
        {3, EIO, 111, nullptr},
        {5, ENOTEMPTY, 25, nullptr},
        {6, ENOENT, 24, "Unknown OSErr"},
        {6, 12345, 111, "Unknown OSErr"},
        {1, 66, 111, ""},
        {2, 66, 111, ""},
        {4, 66, 111, ""},
        {7, 66, 111, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " code " << c.code);
        YError error(15, c.code, c.type, 1, "f", "g");
        EXPECT_EQ(c.expectedCode, error.GetCcode());
        // A null entry is filled from strerror at run time, so the table does not depend on the C
        // library's wording.
        EXPECT_EQ(
            YString(c.expectedDescription ? c.expectedDescription : std::strerror(int(c.code))),
            error.GetDescription());
        EXPECT_EQ(15u, error.GetMessageMask());
        EXPECT_EQ(c.type, unsigned(error.GetType()));
    }
}

TEST(YError, AssigningACodeResetsToAMutableFrameworkError)
{
    YError error(510, ENOENT, Zyn::Exception::EXCEPTION_TYPE_ERRNO, "info", 3, "file", "fn");
    error = 24u;
    EXPECT_FALSE(error.GetImmutable());
    EXPECT_EQ(24u, error.GetCcode());
    EXPECT_EQ(YString("File not found"), error.GetDescription());
    EXPECT_EQ(YString("ZYNERR_FILE_NOT_FOUND"), error.GetName());
    EXPECT_EQ(YString(), error.GetFile());
    EXPECT_EQ(0u, error.GetLine());
    // A mutable framework error maps its original code again on the next read.
    error.SetCcode(99);
    EXPECT_EQ(24u, error.GetCcode());
}

TEST(YError, DescriptionIsTrimmedAndWhatIsCachedOnce)
{
    YError error;
    error.SetDescription(" \t padded text\r\n");
    // Reading a mutable error maps it again, which could replace the text just set, so the error
    // is made immutable first.
    error.SetImmutable(true);
    EXPECT_EQ(YString("padded text"), error.GetDescription());

    YError raised(15, 66, 0, "first", 10, "file", "fn");
    const YString first(raised.what());
    EXPECT_NE(std::string::npos, first.find("(first) "));
    raised.SetInfo("second");
    // what() keeps the text built by its first call, whereas GetSummary builds a new one and shows
    // the changed info.
    EXPECT_EQ(first, YString(raised.what()));
    EXPECT_NE(std::string::npos, raised.GetSummary().find("(second) "));

    // Copies carry the cache.
    YError copy(raised);
    EXPECT_EQ(first, YString(copy.what()));
}

// Errors handed to several threads by reference (the shared "no error" of
// completion callbacks, a mutable error read while it is passed on) are only
// read: mapping at each read stores nothing that did not change, so that
// ThreadSanitizer finds no write among the readers.
TEST(YError, ThreadsReadingOneErrorWriteNothing)
{
    const YError none;
    YError mutableError;
    mutableError = Zyn::ZYNERR_OPERATOR_CANCEL;
    mutableError.SetInfo("cancelled");
    ASSERT_FALSE(mutableError.GetImmutable());
    // These reads happen before any thread starts, so the mapped values are already stored and
    // later reads find nothing to change.
    const unsigned int expected = mutableError.GetCcode();
    const YString description = mutableError.GetDescription();
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&]() {
            for (int round = 0; round < 2000; ++round)
            {
                EXPECT_EQ(none.GetCcode(), 0u);
                EXPECT_FALSE(none.IsErrorSet());
                EXPECT_EQ(mutableError.GetCcode(), expected);
                EXPECT_EQ(mutableError.GetDescription(), description);
            }
        });
    // The lambdas hold references to locals of this test, so every thread must be joined before it
    // returns.
    for (std::thread& reader : readers)
        reader.join();
}

TEST(YError, EqualityIgnoresInfoAndImmutability)
{
    YError a(15, 66, 0, "one", 10, "file", "fn");
    YError b(15, 66, 0, "two", 10, "file", "fn");
    EXPECT_TRUE(a == b);
    b.SetImmutable(false);
    EXPECT_TRUE(a == b);
    YError c(15, 66, 0, "one", 11, "file", "fn");
    // From here each error differs from a in one compared field: the line (11 against 10), the
    // message mask (510 against 15), then the stack trace.
    EXPECT_FALSE(a == c);
    YError d(510, 66, 0, "one", 10, "file", "fn");
    EXPECT_FALSE(a == d);
    YError e(15, 66, 0, "one", 10, "file", "fn");
    e.SetStackTrace("[1] x\n");
    EXPECT_FALSE(a == e);
}

TEST(YError, NullLocationPointersLeaveFieldsEmpty)
{
    YError noFunction(15, 66, 0, 5, "file", nullptr);
    // The separators stay when a part is missing: no function gives ":file:5", and no file gives
    // "fn::5" below.
    EXPECT_EQ(
        YString("Exception - Description: Not found Original: 66 Mapped: 66 Location: :file:5"),
        noFunction.GetSummary());
    // This overload takes the info text before the line; a null info adds no parentheses to the
    // summary.
    YError noFile(15, 66, 0, nullptr, 5, nullptr, "fn");
    EXPECT_EQ(YString("Exception - Description: Not found Original: 66 Mapped: 66 Location: fn::5"),
              noFile.GetSummary());
}

TEST(YError, StackTraceIsAppendedOnItsOwnLines)
{
    YError error(15, 66, 0, 5, "file", "fn");
    error.SetStackTrace("[1] a\n[2] b\n");
    EXPECT_EQ(
        YString("Exception - Description: Not found Original: 66 Mapped: 66 Location: fn:file:5\n"
                "Stack trace: \n[1] a\n[2] b\n"),
        error.GetSummary());
}

TEST(YError, ThrowIfSetThrowsACopy)
{
    YError error(15, 66, 0, "info", 5, "file", "fn");
    try
    {
        error.ThrowIfSet();
        FAIL() << "not thrown";
    }
    catch (const YError& caught)
    {
        // Equality ignores the info text, so that is compared separately on the next line.
        EXPECT_TRUE(caught == error);
        EXPECT_EQ(YString("info"), caught.GetInfo());
    }
}

TEST(YRemoteError, CopiedRemoteErrorIsCaughtAsItselfAndAsYError)
{
    YError local(510, ENOENT, Zyn::Exception::EXCEPTION_TYPE_ERRNO, 5, "file", "fn");
    YRemoteError remote;
    remote.Copy(local);
    EXPECT_EQ(YString("ZYNERR_FILE_NOT_FOUND"), remote.GetName());
    EXPECT_EQ(24u, remote.GetCcode());

    bool caughtRemote = false;
    try
    {
        // The throw must keep the dynamic type: a plain YError thrown from here would not match
        // the handler below.
        remote.ThrowIfSet();
    }
    catch (const YRemoteError& caught)
    {
        caughtRemote = true;
        EXPECT_EQ(YString("ZYNERR_FILE_NOT_FOUND"), caught.GetName());
    }
    EXPECT_TRUE(caughtRemote);

    bool caughtLocal = false;
    try
    {
        remote.ThrowIfSet();
    }
    catch (const YError& caught)
    {
        caughtLocal = true;
        EXPECT_EQ(24u, caught.GetCcode());
        EXPECT_EQ(YString("ZYNERR_FILE_NOT_FOUND"), caught.GetName());
        // The cast succeeds only if the whole remote object was thrown and not just its YError
        // part.
        EXPECT_NE(nullptr, dynamic_cast<const YRemoteError*>(&caught));
    }
    EXPECT_TRUE(caughtLocal);
}

TEST(YRemoteError, KeepsThePeerNameAndMarksItsSummaryRemote)
{
    YRemoteError remote;
    EXPECT_FALSE(remote.IsErrorSet());
    remote = 600u;
    remote.SetName("BKPERR_PEER_ONLY");
    // Replaces the original code 600 from the assignment, so the summary reads 66 and "Not found",
    // while the name set by hand stays.
    remote.SetOriginalCcode(0, 66);
    remote.SetLine(9);
    EXPECT_EQ(YString("BKPERR_PEER_ONLY"), remote.GetName());
    const YString summary = remote.GetSummary();
    EXPECT_EQ(
        YString("The following error originates from a remote source and not the local machine: "
                "Exception - Description: Not found Original: 66 Mapped: 66 Location: ::9"),
        summary);
    EXPECT_EQ(summary, YString(remote.what()));

    // Copying a remote source keeps its stored name; resetting clears it.
    YRemoteError other;
    other.Copy(remote);
    EXPECT_EQ(YString("BKPERR_PEER_ONLY"), other.GetName());
    other.InitializeVariables();
    EXPECT_EQ(YString(), other.GetName());
}
} // namespace
