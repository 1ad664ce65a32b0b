// scancfg demo: a complete demo installation in a folder of its own, and a
// run through it with the program copy there.
#ifndef VTL_TOOLS_SCANCFG_DEMO_H
#define VTL_TOOLS_SCANCFG_DEMO_H

#include <string>
#include <vector>

namespace scancfg {

// module: --module as given (empty: the module beside this program); store:
// --store as given (empty: the demo chooses a key of its own); args: the demo command's own arguments. Returns the
// exit status.
int RunDemo(const std::string& module, const std::string& store, const std::vector<std::string>& args);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_DEMO_H
