/*
 * Checks that looking up a module id by name compares the whole name, ignores ASCII letter case
 * and trims no blanks.
 */
#include <gtest/gtest.h>

#include "Zyn/Module/ModuleId.h"

namespace
{
TEST(ModuleId, NamesMatchWholeIgnoringAsciiCaseOnly)
{
    const struct
    {
        const char* name;
        // Id 8 is expected for names that match no module.
        unsigned int id;
    } cases[] = {
        {"Zyn", 0},     {"velmor", 1},  {"CORVANE", 2}, {"Haskett", 3}, {"wIRROW", 4},
        {"Tembrel", 5}, {"Nestrum", 6}, {"gorlen", 7},  {" Zyn", 8},    {"Zyn ", 8},
        {"Zy", 8},      {"Zynx", 8},    {"", 8},        {"TASK", 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.id, unsigned(Zyn::Module::GetModuleIdFromName(Zyn::YString(c.name))))
            << '"' << c.name << '"';
}
} // namespace
