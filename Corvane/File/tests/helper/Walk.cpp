// Runs the second pass over the selections in a file and writes what its
// streams received, one walk action a line ("<phase> <TYPE> <isDir> <path>").
//
// Usage: corvane_File_helper_Walk <directory> <selections file> <streams> <seed>
// The directory serves as the configuration directory.

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "Zyn/File/PathMap.h"

#include "../PassTestSupport.h"

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    try
    {
        const Zyn::File::YPath directory{Zyn::YString(argv[1])};
        for (unsigned int id : {3u, 6u})
            Zyn::File::SetPathMap(id, directory);
        std::ifstream file(argv[2]);
        std::stringstream spec;
        spec << file.rdbuf();
        PassTest::FakeObject object;
        PassTest::ObservedFileManager pass(object, PassTest::ParseSelections(spec.str()), "walk",
                                           boost::function<bool()>());
        const std::string text =
            PassTest::Format(PassTest::Drive(pass, object, std::stoul(argv[3]), std::stoul(argv[4]),
                                             [&] { return pass.InFilePhase(); }));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    catch (const Zyn::Exception::YError& e)
    {
        std::fprintf(stderr, "Walk: %s\n", e.GetSummary().c_str());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "Walk: %s\n", e.what());
    }
    return 1;
}
