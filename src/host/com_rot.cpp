#include "host/com_rot.h"

using vtl::util::ComRef;

IComRot::~IComRot() { ReleaseHostObjects(); }

void IComRot::ReleaseHostObjects() {
    m_pMsgComponent.Reset();
    m_pLoader.Reset();
    m_pTable.Reset();
}

ComRef<IUnknown> IComRot::GetOrCreateObject(REFCLSID clsid, IID iid) {
    if (m_pTable == nullptr) return nullptr;

    // Exactly 0 means found; the answer is taken as it is, even a null one.
    // A failed call's answer is not a reference that we were given.
    ComRef<IUnknown> found;
    if (m_pTable->Lookup(clsid, iid, found.PutVoid()) == 0) return found;
    (void)found.Detach();

    // Not running: have the loader create it. The loader's answer goes
    // straight into m_pLoader and is kept for the object's life; a failed
    // lookup is tried again by the next creation.
    if (m_pLoader == nullptr) {
        HRESULT hr = m_pTable->Lookup(CLSID_ObjectLoader, IID_IObjectLoader, m_pLoader.PutVoid());
        if (FAILED(hr)) return nullptr;
        if (m_pLoader == nullptr) return nullptr;
    }

    ComRef<IUnknown> created;
    if (FAILED(m_pLoader->CreateObject(m_pTable.Get(), clsid, nullptr, iid, created.PutVoid()))) {
        (void)created.Detach();
        return nullptr;
    }
    // A loader that reports success without an object has created nothing
    // that the table could hold.
    if (created == nullptr) return nullptr;
    m_pTable->Register(clsid, created.Get());
    return created;
}
