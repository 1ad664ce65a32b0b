// The test program's entry point. Tests that need a second process run this
// same program again with a child mode (see child_modes.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_modes.h"

int main(int argc, char** argv) {
    int childResult = 0;
    if (vtltest::RunChildMode(argc, argv, &childResult)) return childResult;
    // ctest runs one process per suite: when GTEST_OUTPUT names a folder,
    // each process writes its report under the name ctest gives it
    // (VTL_TEST_REPORT) instead of all of them overwriting vtl_tests.xml.
    std::vector<char*> args(argv, argv + argc);
    std::string outputFlag;
    const char* output = std::getenv("GTEST_OUTPUT");
    const char* report = std::getenv("VTL_TEST_REPORT");
    if (output && report && *report) {
        std::string value(output);
        if (value.size() > 4 && value.compare(0, 4, "xml:") == 0 &&
            (value.back() == '/' || value.back() == '\\')) {
            outputFlag = "--gtest_output=" + value + report + ".xml";
            args.push_back(&outputFlag[0]);
        }
    }
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    testing::InitGoogleTest(&count, args.data());
    return RUN_ALL_TESTS();
}
