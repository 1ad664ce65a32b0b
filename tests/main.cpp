// The test program's entry point. Tests that need a second process run this
// same program again with a child mode (see child_modes.h).
#include <gtest/gtest.h>

#include "child_modes.h"

int main(int argc, char** argv) {
    int childResult = 0;
    if (vtltest::RunChildMode(argc, argv, &childResult)) return childResult;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
