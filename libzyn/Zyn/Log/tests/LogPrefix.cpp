/*
 * Checks the text GetLogPrefix builds for an object: the thread id, the class name, an optional
 * postfix and ": ". Small sample classes supply the kinds of type to name, and two GetLogPostfix
 * specialisations add a job id or throw. The expected class names come from running c++filt on the
 * mangled names, so the first test needs that program.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Thread/ThreadId.h"

#include "ZynTest/RunProgram.h"

using Zyn::YString;

namespace LogPrefixTest
{
// The kinds of classes whose prefixes the agent's classes use.
class YJobLike
{
public:
    explicit YJobLike(std::string id)
        : m_id(std::move(id))
    {
    }
    // Makes the class polymorphic, so typeid on a YJobLike reference to a YBackupJobLike object
    // yields the derived class.
    virtual ~YJobLike() = default;
    const std::string& GetJobId() const { return m_id; }

private:
    std::string m_id;
};
class YBackupJobLike : public YJobLike
{
public:
    YBackupJobLike()
        : YJobLike("job-17")
    {
    }
};

// Has no virtual function, so a reference of this type names YPlainBase even when it refers to a
// YPlainDerived.
struct YPlainBase
{
    int m_value = 0;
};
struct YPlainDerived : YPlainBase
{
};

namespace Encryption
{
class YLoader
{
public:
    virtual ~YLoader() = default;
};
class YTwoWayLoader : public YLoader
{
};
} // namespace Encryption

struct YBackupStream
{
};
struct YRestoreStream
{
};
// The defaulted second parameter puts ", int" in the demangled name and so gives the cut at the
// first blank something to remove.
template <typename Stream, typename Extra = int>
class YStreamManager
{
};

class YUnnamable
{
public:
    virtual ~YUnnamable() = default;
};

// What c++filt makes of the type's mangled name, cut before its first blank.
std::string DemangledByCxxFilt(const std::type_info& type)
{
    // type.name() holds a bare type encoding without a symbol's "_Z", which c++filt decodes only
    // with -t.
    const ZynTest::ProgramResult result = ZynTest::RunProgram({"c++filt", "-t", type.name()});
    EXPECT_EQ(0, result.exitStatus);
    std::string name = result.output.substr(0, result.output.find('\n'));
    return name.substr(0, name.find(' '));
}

std::string ThreadPart()
{
    char text[16];
    // The mask keeps the low 32 bits, so the result is "0x" and exactly eight digits.
    std::snprintf(text, sizeof(text), "0x%08x",
                  static_cast<unsigned int>(Zyn::Thread::GetThreadId() & 0xFFFFFFFFu));
    return text;
}
} // namespace LogPrefixTest

namespace Zyn
{
namespace Log
{
// Chosen by the template argument, not the object's dynamic type: the same job gets " job-17" as
// YJobLike and no postfix as YBackupJobLike.
template <>
YString GetLogPostfix<LogPrefixTest::YJobLike>(const LogPrefixTest::YJobLike& job)
{
    return YString(" ") + job.GetJobId();
}

template <>
YString GetLogPostfix<LogPrefixTest::YUnnamable>(const LogPrefixTest::YUnnamable& /*object*/)
{
    throw std::runtime_error("no name");
}
} // namespace Log
} // namespace Zyn

namespace LogPrefixTest
{
TEST(LogPrefix, ClassNamesAreWhatCxxFiltGivesAndPostfixesFollowTheNamedType)
{
    const YBackupJobLike job;
    const YPlainDerived plain;
    const Encryption::YTwoWayLoader loader;
    const YStreamManager<YBackupStream> backupManager;
    const YStreamManager<YRestoreStream> restoreManager;

    struct Case
    {
        const char* kind;
        YString prefix;
        // The class whose name is expected, which may differ from the one GetLogPrefix was called
        // with.
        const std::type_info& shown;
        std::string postfix;
    };
    const std::vector<Case> cases = {
        {"polymorphic through its base", Zyn::Log::GetLogPrefix<YJobLike>(job),
         typeid(YBackupJobLike), " job-17"},
        {"polymorphic through itself", Zyn::Log::GetLogPrefix<YBackupJobLike>(job),
         typeid(YBackupJobLike), ""},
        {"base without virtual functions", Zyn::Log::GetLogPrefix<YPlainBase>(plain),
         typeid(YPlainBase), ""},
        {"namespaced, through its base", Zyn::Log::GetLogPrefix<Encryption::YLoader>(loader),
         typeid(Encryption::YTwoWayLoader), ""},
        {"template of the backup stream", Zyn::Log::GetLogPrefix(backupManager),
         typeid(YStreamManager<YBackupStream>), ""},
        {"template of the restore stream", Zyn::Log::GetLogPrefix(restoreManager),
         typeid(YStreamManager<YRestoreStream>), ""},
    };
    // Taken on the thread that built the prefixes above, as the ids must match.
    const std::string thread = ThreadPart();
    ASSERT_TRUE(std::regex_match(thread, std::regex("0x[0-9a-f]{8}")));
    for (const Case& c : cases)
    {
        const std::string name = DemangledByCxxFilt(c.shown);
        EXPECT_EQ(thread + " " + name + c.postfix + ": ", std::string(c.prefix)) << c.kind;
    }
    // The spot checks of the names themselves: nesting kept, templates cut.
    EXPECT_EQ(thread + " LogPrefixTest::Encryption::YTwoWayLoader: ",
              std::string(Zyn::Log::GetLogPrefix<Encryption::YLoader>(loader)));
    EXPECT_EQ(thread + " LogPrefixTest::YStreamManager<LogPrefixTest::YBackupStream,: ",
              std::string(Zyn::Log::GetLogPrefix(backupManager)));
}

TEST(LogPrefix, ThrowingPostfixGivesRttiError)
{
    const YUnnamable object;
    // The error text replaces the whole prefix, thread id and ": " included.
    EXPECT_EQ(YString("RTTI ERROR"), Zyn::Log::GetLogPrefix(object));
}
} // namespace LogPrefixTest
