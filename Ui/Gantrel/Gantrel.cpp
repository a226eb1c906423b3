// The setup program's entry.
#include <cstring>
#include <vector>

#include "Ui/Gantrel/YGantrelMain.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/YInitContext.h"

namespace
{
// The program sees its own path and at most 63 of its arguments.
constexpr int kMaxArguments = 64;

// Removes NULs from the end only, so a text made of nothing but NULs becomes empty and lets main
// fall back to argv[0].
std::string WithoutTrailingNuls(std::string text)
{
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    std::string self;
    try
    {
        self = WithoutTrailingNuls(Zyn::Environment::GetPathToSelf().AsUnixPath());
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    if (self.empty() && argc > 0)
        self = WithoutTrailingNuls(argv[0]);

    std::vector<char*> arguments;
    // The list points into self, which must stay unchanged until MainInternal returns. For an
    // empty self this is still a valid pointer to its terminator.
    arguments.push_back(&self[0]);
    for (int i = 1; i < argc && i < kMaxArguments; ++i)
        arguments.push_back(argv[i]);
    // Taken before the closing null pointer is added, so the count leaves it out, as argc does.
    const unsigned int count = static_cast<unsigned int>(arguments.size());
    arguments.push_back(nullptr);

    int code = 0;
    {
        // The inner block destroys the context before the result is turned into an exit status.
        const Zyn::Foundation::YInitContext context;
        code = Ui::Gantrel::MainInternal(count, arguments.data());
    }
    return Ui::Gantrel::ExitStatusForResult(code);
}
