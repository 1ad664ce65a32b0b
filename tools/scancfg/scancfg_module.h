// Loading the scan settings module at run time and creating its component
// with a host object table. Shared by the scancfg program and its benchmark.
#ifndef VTL_TOOLS_SCANCFG_MODULE_H
#define VTL_TOOLS_SCANCFG_MODULE_H

#include <string>

#include "platform/win32.h"
#include "util/com_ref.h"
#include "vtlscancfg.h"

namespace scancfg {

// The scan settings component as a host sees it (the public header's IScanCfg).
using ScanCfgApi = ::IScanCfg;

// The module's file name as the build names it.
#ifdef _WIN32
constexpr const char kModuleFileName[] = "vtlscancfg.dll";
#else
constexpr const char kModuleFileName[] = "libvtlscancfg.so";
#endif

// This program's own file, as a native path (UTF-8).
std::string SelfPath();
// The folder part of a native path, without the trailing separator.
std::string FolderOf(const std::string& path);
// The module beside this program.
std::string DefaultModulePath();
// What to do about a module that is missing or can't be loaded (build it in
// the build folder; put it beside an installed copy), for a message.
std::string ModuleHint();

// A loaded module. It stays loaded until the process ends; every object
// created from it is released before that.
class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the module at path and finds DllGetClassObject. On failure *error
    // is one line that says what is wrong and how to mend it.
    bool Load(const std::string& path, std::string* error);

    // Asks for the class factory of the scan settings class and creates the
    // component with the host object table. Null on failure, with *error set.
    vtl::util::ComRef<ScanCfgApi> Create(IUnknown* hostTable, std::string* error);

    const std::string& Path() const { return m_path; }

    // What the loaded module file says of its version: on Windows the
    // FileVersion of its version resource; on Linux, where a shared object
    // carries no version, its GNU build ID, named as such. Empty when neither
    // can be read.
    std::string FileVersion() const;

private:
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID rclsid, REFIID riid, void** ppv);
    void* m_handle = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    std::string m_path;
};

// "0x80004005"
std::string HexResult(HRESULT hr);

}  // namespace scancfg

#endif  // VTL_TOOLS_SCANCFG_MODULE_H
