#include "host/com_rot.h"

HRESULT IComRot::EnsureSender() { return E_FAIL; }
LONG IComRot::SendMsg802() { return E_FAIL; }
LONG IComRot::BroadcastChange(LONG) { return E_FAIL; }
