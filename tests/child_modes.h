// Child modes of the test program: "vtl_tests --child NAME args..." runs the
// registered function NAME instead of the tests, so that a test can start a
// real second process of its own.
#ifndef VTL_TESTS_CHILD_MODES_H
#define VTL_TESTS_CHILD_MODES_H

#include <string>
#include <vector>

namespace vtltest {

typedef int (*ChildMain)(const std::vector<std::string>& args);

// Registers a child mode; use at namespace scope:
//   static const bool kReg = vtltest::RegisterChildMode("name", &Fn);
bool RegisterChildMode(const char* name, ChildMain fn);

// Runs the child mode named on the command line, if any.
bool RunChildMode(int argc, char** argv, int* result);

// The path of this test program, for starting children.
std::string SelfPath();

}  // namespace vtltest

#endif  // VTL_TESTS_CHILD_MODES_H
