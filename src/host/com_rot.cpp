#include "host/com_rot.h"

IComRot::~IComRot() { ReleaseHostObjects(); }

void IComRot::ReleaseHostObjects() {
    if (m_pMsgComponent != nullptr) {
        m_pMsgComponent->Release();
        m_pMsgComponent = nullptr;
    }
    if (m_pLoader != nullptr) {
        m_pLoader->Release();
        m_pLoader = nullptr;
    }
    if (m_pTable != nullptr) {
        m_pTable->Release();
        m_pTable = nullptr;
    }
}

IUnknown* IComRot::GetOrCreateObject(REFCLSID clsid, IID iid) {
    if (m_pTable == nullptr) return nullptr;

    // Exactly 0 means found; the answer is taken as it is, even a null one.
    void* result = nullptr;
    if (m_pTable->Lookup(clsid, iid, &result) == 0) return static_cast<IUnknown*>(result);

    // Not running: have the loader create it. The loader's answer goes
    // straight into m_pLoader and is kept for the object's life; a failed
    // lookup is tried again by the next creation.
    if (m_pLoader == nullptr) {
        void* loader = nullptr;
        HRESULT hr = m_pTable->Lookup(CLSID_ObjectLoader, IID_IObjectLoader, &loader);
        m_pLoader = static_cast<IObjectLoader*>(loader);
        if (FAILED(hr)) return nullptr;
        if (m_pLoader == nullptr) return nullptr;
    }

    result = nullptr;
    if (FAILED(m_pLoader->CreateObject(m_pTable, clsid, nullptr, iid, &result))) return nullptr;
    // A loader that reports success without an object has created nothing
    // that the table could hold.
    if (result == nullptr) return nullptr;
    m_pTable->Register(clsid, static_cast<IUnknown*>(result));
    return static_cast<IUnknown*>(result);
}
