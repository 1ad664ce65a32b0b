// The do-nothing component: identity and a reference count, no behaviour.
#ifndef VTL_FRAMEWORK_NULL_OBJECT_H
#define VTL_FRAMEWORK_NULL_OBJECT_H

#include "framework/guid.h"
#include "framework/unknown_imp.h"

namespace qkdk {
namespace qkcom {

class CNullObjcetUnkown : public IUnknown, CUnknownImp {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (GuidEqual(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            // This reference belongs to the caller and keeps the object alive when CreateComObject
            // drops its own.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImp(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImp(); }

    // The host table is ignored; an outer object gives E_INVALIDARG, and CreateComObject then
    // deletes the new object.
    virtual HRESULT STDMETHODCALLTYPE Init(IUnknown* pHostTable, IUnknown* pUnkOuter) { return InitAlone(pUnkOuter); }
    virtual HRESULT STDMETHODCALLTYPE InitWithoutHost(IUnknown* pUnkOuter) { return InitAlone(pUnkOuter); }

private:
    // CUnknownImp is a private base here, so the cast to it in CreateComObject compiles only
    // because that function is a friend.
    template <class C>
    friend HRESULT CreateComObject(bool, bool, IUnknown*, IUnknown*, REFIID, void**);
};

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_NULL_OBJECT_H
