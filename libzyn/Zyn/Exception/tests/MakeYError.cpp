/*
 * Checks how errors are built, translated, mapped and logged, with a recording logger in place of
 * a real one. The fixture installs that logger globally with an empty list of enabled types and
 * removes it afterwards, and the tests compare its recorded lines with the errors they got back.
 * They rely on type 510 being logged without having been enabled, while 15 must be enabled first.
 * The errno table test at the end calls MapErrno directly and needs no logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/MapErrno.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Exception/YRemoteError.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/ThreadId.h"

using Zyn::YString;
using Zyn::Exception::MakeYError;
using Zyn::Exception::TranslateYError;
using Zyn::Exception::YError;

namespace
{
// Records every flushed context as one entry.
class RecordingLogger : public Zyn::Log::YLogBase
{
public:
    RecordingLogger()
        : YLogBase([this]() {
            // Counting the contexts lets a test show that a disabled statement does not even
            // create one.
            ++m_contextsMade;
            return new Zyn::Log::YLogCtx(this);
        })
    {
    }

    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        // The lock guards m_lines against flushes from several threads; the tests read the lines
        // without it, from their own thread.
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        m_lines.push_back(YString(ctx));
        ctx.Reset();
    }

    std::atomic<int> m_contextsMade{0};
    std::vector<YString> m_lines;
};

std::string ThreadPart()
{
    // The text takes 10 characters and the terminating null, so 16 bytes are enough. An id of
    // 0x1a2b gives "0x00001a2b".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x",
                  static_cast<unsigned int>(Zyn::Thread::GetThreadId()));
    return text;
}

class MakeYErrorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto logger = std::make_unique<RecordingLogger>();
        // Taken before the move, which leaves the unique_ptr empty. The fixture does not own the
        // logger, so the pointer is good only while the logger stays installed.
        m_logger = logger.get();
        Zyn::Log::InstallGlobalLogger(std::move(logger));
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
    }
    void TearDown() override
    {
        // The registrar is global too, so a type enabled by one test would otherwise stay enabled
        // for the next.
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
        Zyn::Log::InstallGlobalLogger(nullptr);
    }

    RecordingLogger* m_logger = nullptr;
};

TEST_F(MakeYErrorTest, ErrnoErrorIsMappedImmutableAndLoggedUnderCritical)
{
    YError error = MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510, ENOENT, 77,
                              "libzyn/Zyn/File/YFile", "Open", "opening x");
    EXPECT_EQ(24u, error.GetCcode());
    EXPECT_EQ(unsigned(ENOENT), error.GetOriginalCcode());
    EXPECT_EQ(YString(std::strerror(ENOENT)), error.GetDescription());
    EXPECT_EQ(YString("opening x"), error.GetInfo());
    EXPECT_TRUE(error.GetImmutable());
    ASSERT_EQ(1u, m_logger->m_lines.size());
    // The line is thread id, type prefix, summary and newline. With ENOENT as 2, the summary ends
    // in "(opening x) Original: 2 Mapped: 24 Location: Open:libzyn/Zyn/File/YFile:77".
    EXPECT_EQ(YString(ThreadPart() + " Critical: " + error.GetSummary() + "\n"),
              m_logger->m_lines[0]);
}

TEST_F(MakeYErrorTest, FrameworkCodeTakesItsMessageAndTheTextAsInfo)
{
    YError withText =
        MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 66, 3, "file", "fn", "key k");
    EXPECT_EQ(66u, withText.GetCcode());
    EXPECT_EQ(YString("Not found"), withText.GetDescription());
    // A framework code maps to itself, so both numbers are 66.
    EXPECT_EQ(YString("Exception - Description: Not found (key k) Original: 66 Mapped: 66 "
                      "Location: fn:file:3"),
              withText.GetSummary());
    YError noText = MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 66, 3, "file", "fn", "");
    EXPECT_EQ(YString(), noText.GetInfo());
    // Without an info text the parentheses disappear together with their space.
    EXPECT_EQ(
        YString("Exception - Description: Not found Original: 66 Mapped: 66 Location: fn:file:3"),
        noText.GetSummary());
}

TEST_F(MakeYErrorTest, DisabledTypeBuildsNothing)
{
    MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 66, 3, "file", "fn", "x");
    // Zero contexts, not just zero lines: the type is checked before any text is built.
    EXPECT_EQ(0, m_logger->m_contextsMade.load());
    EXPECT_TRUE(m_logger->m_lines.empty());

    Zyn::Log::GetGlobalRegistrar().EnableMessage(15);
    MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 66, 3, "file", "fn", "x");
    ASSERT_EQ(1u, m_logger->m_lines.size());
    // Position 0 means that the line starts with this text; the rest of the summary is left to the
    // other tests.
    EXPECT_EQ(0u, m_logger->m_lines[0].find(ThreadPart() + " Zyn_exc: Exception - "));
}

TEST_F(MakeYErrorTest, NoGlobalLoggerMeansNothingIsLogged)
{
    Zyn::Log::InstallGlobalLogger(nullptr);
    m_logger = nullptr;
    // Type 510 would be logged if there were a logger, so this call reaches the logging step and
    // must still return a mapped error.
    YError error = MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, 58, 1, "f", "g", "");
    EXPECT_EQ(58u, error.GetCcode());
}

TEST_F(MakeYErrorTest, ForeignExceptionBecomesCode111)
{
    const std::runtime_error e("disk on fire");
    YError fromWhat = MakeYError(e, 15, 4, "f", "g", "");
    EXPECT_EQ(111u, fromWhat.GetCcode());
    EXPECT_EQ(YString("Unexpected operating system error"), fromWhat.GetDescription());
    // With an empty text the info falls back to what(); the description comes from the registry
    // entry of code 111.
    EXPECT_EQ(YString("disk on fire"), fromWhat.GetInfo());
    YError fromText = MakeYError(e, 15, 4, "f", "g", "while copying");
    EXPECT_EQ(YString("while copying"), fromText.GetInfo());
}

TEST_F(MakeYErrorTest, TranslatesEachExceptionKind)
{
    // A YError comes back as an equal copy, unlogged.
    const YError original(15, 66, 0, "info", 5, "file", "fn");
    // Calling what() here fills the cache of the original before it is copied, so the copy takes
    // the cached text along.
    const YString originalWhat(original.what());
    const std::exception& asStd = original;
    YError copy = TranslateYError(asStd, 510, 1, "x", "y", "");
    EXPECT_TRUE(copy == original);
    // Checked separately because operator== leaves the info out.
    EXPECT_EQ(YString("info"), copy.GetInfo());
    EXPECT_EQ(originalWhat, YString(copy.what()));
    EXPECT_TRUE(m_logger->m_lines.empty());

    // A remote error loses its stored name.
    Zyn::Exception::YRemoteError remote;
    remote.Copy(original);
    // Copy has just stored the registry's name of code 66; a different name is needed to see which
    // one survives.
    remote.SetName("PEER_NAME");
    YError fromRemote =
        TranslateYError(static_cast<const std::exception&>(remote), 510, 1, "x", "y", "");
    // The copy is a plain YError without m_name, so GetName looks code 66 up in the registry
    // again.
    EXPECT_EQ(YString("ZYNERR_NOT_FOUND"), fromRemote.GetName());
    EXPECT_TRUE(m_logger->m_lines.empty());

    // A system error of the errno category is mapped through the errno table.
    const boost::system::system_error notFound(ENOENT, boost::system::system_category());
    // The cast selects the std::exception overload, so the system error has to be recognised by
    // its dynamic type.
    YError mapped =
        TranslateYError(static_cast<const std::exception&>(notFound), 510, 8, "x", "y", "");
    EXPECT_EQ(24u, mapped.GetCcode());
    EXPECT_EQ(unsigned(ENOENT), mapped.GetOriginalCcode());
    EXPECT_EQ(Zyn::Exception::EXCEPTION_TYPE_SYSTEM_ERROR, mapped.GetType());
    EXPECT_EQ(YString(std::strerror(ENOENT)), mapped.GetDescription());
    EXPECT_EQ(1u, m_logger->m_lines.size());
    // No cast here: the system_error overload is called directly, this time with the generic
    // category.
    YError inUse =
        TranslateYError(boost::system::system_error(EADDRINUSE, boost::system::generic_category()),
                        510, 8, "x", "y", "");
    EXPECT_EQ(93u, inUse.GetCcode());

    // Another category's value is no errno value: code 111 with its message.
    const boost::system::system_error endOfStream(boost::asio::error::eof);
    ASSERT_EQ(ENOENT, endOfStream.code().value()); // would wrongly map to 24 by value
    YError eof =
        TranslateYError(static_cast<const std::exception&>(endOfStream), 510, 8, "x", "y", "");
    EXPECT_EQ(111u, eof.GetCcode());
    EXPECT_EQ(YString(endOfStream.what()), eof.GetInfo());
    // Looks for a part of the text only, since the exact wording around it belongs to Boost.
    EXPECT_NE(std::string::npos, eof.GetInfo().find("End of file"));
    // With the caller's text, the cause is kept beside it.
    YError eofWithText = TranslateYError(static_cast<const std::exception&>(endOfStream), 510, 8,
                                         "x", "y", "reading the reply");
    EXPECT_EQ(111u, eofWithText.GetCcode());
    EXPECT_EQ(YString(std::string("reading the reply: ") + endOfStream.what()),
              eofWithText.GetInfo());

    // Anything else: code 111, logged once when its type is enabled.
    const size_t before = m_logger->m_lines.size();
    YError other = TranslateYError(std::logic_error("bad state"), 510, 9, "x", "y", "");
    EXPECT_EQ(111u, other.GetCcode());
    EXPECT_EQ(YString("bad state"), other.GetInfo());
    // Counted from before because mapped, inUse, eof and eofWithText have logged one line each:
    // four lines become five.
    EXPECT_EQ(before + 1, m_logger->m_lines.size());
}

TEST(MapErrno, MapsEveryListedErrnoAndFallsBackOtherwise)
{
    // The expected codes are plain numbers, so renumbering a framework constant makes this test
    // fail.
    const struct
    {
        int errnoValue;
        unsigned int code;
    } cases[] = {
        {EPERM, 79},   {EACCES, 79},  {EBUSY, 79},  {ENOENT, 24},     {EBADF, 19},
        {ENOMEM, 21},  {EFAULT, 18},  {EEXIST, 33}, {EINVAL, 58},     {ENFILE, 170},
        {EMFILE, 170}, {ENOSPC, 114}, {EROFS, 80},  {EADDRINUSE, 93}, {ENOTEMPTY, 25},
    };
    for (const auto& c : cases)
    {
        // Neither fallback, 111 or 7, occurs in the table, so an errno value missing from the
        // switch cannot pass by accident.
        EXPECT_EQ(c.code, Zyn::Exception::MapErrno(c.errnoValue, 111)) << c.errnoValue;
        EXPECT_EQ(c.code, Zyn::Exception::MapErrno(c.errnoValue, 7)) << c.errnoValue;
    }
    EXPECT_EQ(111u, Zyn::Exception::MapErrno(EIO, 111));
    EXPECT_EQ(7u, Zyn::Exception::MapErrno(EIO, 7));
    // Zero means "no error" for errno but has no entry of its own, so it yields the fallback like
    // an unknown value.
    EXPECT_EQ(7u, Zyn::Exception::MapErrno(0, 7));
    // The largest unsigned value becomes -1 in the switch and must not match an entry.
    EXPECT_EQ(7u, Zyn::Exception::MapErrno(0xFFFFFFFFu, 7));
}
} // namespace
