// The generic class factory of the module and the creation protocol.
#ifndef VTL_FRAMEWORK_STD_CLS_FACTORY_H
#define VTL_FRAMEWORK_STD_CLS_FACTORY_H

#include <new>

#include "framework/class_table.h"
#include "framework/guid.h"
#include "framework/unknown_imp.h"
#include "vtlscancfg_qkcom.h"

namespace qkdk {
namespace qkcom {

// Owns a new object while it is being created: if an exception leaves the
// creation, the object is deleted through its CUnknownImp base.
class CreationGuard {
public:
    explicit CreationGuard(CUnknownImp* object) : m_object(object) {}
    ~CreationGuard() { delete m_object; }
    CUnknownImp* Dismiss() {
        CUnknownImp* object = m_object;
        m_object = nullptr;
        return object;
    }
    CreationGuard(const CreationGuard&) = delete;
    CreationGuard& operator=(const CreationGuard&) = delete;

private:
    CUnknownImp* m_object;
};

// Creates a C. With runInit, C::Init(pHostTable, pUnkOuter) runs between the
// creator's AddRef and the QueryInterface for riid; a failing Init deletes the
// object directly and its code is returned.
template <class C>
HRESULT CreateComObject(bool checkOuter, bool runInit, IUnknown* pHostTable, IUnknown* pUnkOuter, REFIID riid,
                        void** ppv) {
    *ppv = nullptr;
    if (checkOuter && pUnkOuter != nullptr && !GuidEqual(riid, IID_IUnknown)) return E_INVALIDARG;
    // An exception must not cross the interface; the guard has already
    // deleted the object when one arrives here.
    try {
        C* object = new (std::nothrow) C();
        if (object == nullptr) return E_UNEXPECTED;
        CreationGuard guard(static_cast<CUnknownImp*>(object));
        object->AddRef();
        if (runInit) {
            HRESULT hrInit = object->Init(pHostTable, pUnkOuter);
            if (FAILED(hrInit)) {
                delete guard.Dismiss();
                return hrInit;
            }
        }
        HRESULT hr = object->QueryInterface(riid, ppv);
        guard.Dismiss();
        object->Release();
        return hr;
    } catch (...) {
        *ppv = nullptr;
        return E_UNEXPECTED;
    }
}

template <class T>
class TStdClsFactory : public IQKClassFactory, CUnknownImp {
public:
    // What the class table stores for T: a new factory for each call.
    static HRESULT CreateFactory(REFIID riid, void** ppv) {
        return CreateComObject<TStdClsFactory<T>>(false, true, nullptr, nullptr, riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (GuidEqual(riid, IID_IUnknown) || GuidEqual(riid, IID_IQKClassFactory) ||
            GuidEqual(riid, IID_IClassFactory)) {
            *ppv = static_cast<IQKClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImp(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImp(); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        return CreateComObject<T>(true, false, nullptr, pUnkOuter, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE CreateInstanceWithHost(IUnknown* pHostTable, IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppv) override {
        return CreateComObject<T>(true, true, pHostTable, pUnkOuter, riid, ppv);
    }
    using IQKClassFactory::GetClassIdAt;
    CLSID* STDMETHODCALLTYPE GetClassIdAt(CLSID* pResult, int index) override {
        return ClassTableIdAt(pResult, index);
    }
    int STDMETHODCALLTYPE GetClassCount() override { return ClassTableCount(); }
    const WCHAR* STDMETHODCALLTYPE GetClassNameOf(REFCLSID rclsid) override { return ClassTableNameOf(rclsid); }

    virtual HRESULT STDMETHODCALLTYPE Init(IUnknown* pHostTable, IUnknown* pUnkOuter) { return InitAlone(pUnkOuter); }
    virtual HRESULT STDMETHODCALLTYPE InitWithoutHost(IUnknown* pUnkOuter) { return InitAlone(pUnkOuter); }

private:
    template <class C>
    friend HRESULT CreateComObject(bool, bool, IUnknown*, IUnknown*, REFIID, void**);
};

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_STD_CLS_FACTORY_H
