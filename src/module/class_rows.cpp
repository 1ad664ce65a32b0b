// The rows of the class table: the one place that names the module's concrete classes.
#include "framework/class_table.h"

#include "framework/null_object.h"
#include "framework/std_cls_factory.h"
#include "scan_settings/scan_cfg.h"

namespace qkdk {
namespace qkcom {

const ClassEntry g_ClassTable[] = {
    {CLSID_QKNullObject, &TStdClsFactory<CNullObjcetUnkown>::CreateFactory, {}},
    {CLSID_ScanCfg, &TStdClsFactory<CScanCfg>::CreateFactory, {}},
};

const size_t g_ClassTableRows = sizeof(g_ClassTable) / sizeof(g_ClassTable[0]);

}  // namespace qkcom
}  // namespace qkdk
