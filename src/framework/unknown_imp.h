// The object base of every component of the module.
#ifndef VTL_FRAMEWORK_UNKNOWN_IMP_H
#define VTL_FRAMEWORK_UNKNOWN_IMP_H

#include "platform/win32.h"

namespace qkdk {
namespace qkcom {

// The creation protocol (std_cls_factory.h); a friend of the classes whose
// CUnknownImp base is not public.
template <class C>
HRESULT CreateComObject(bool checkOuter, bool runInit, IUnknown* pHostTable, IUnknown* pUnkOuter, REFIID riid,
                        void** ppv);

// The initialisation of an object that needs no host: it refuses an outer
// object (E_INVALIDARG), since no class of the module can be aggregated.
inline HRESULT InitAlone(IUnknown* pUnkOuter) { return pUnkOuter != nullptr ? E_INVALIDARG : S_OK; }

// Holds the reference count of an object and keeps the module-wide count of
// live objects that DllCanUnloadNow answers from. Objects are always
// destroyed by deleting them through this base.
class CUnknownImp {
public:
    CUnknownImp() : m_refCount(0) { vtl::platform::AtomicIncrement(&s_liveObjects); }
    virtual ~CUnknownImp() { vtl::platform::AtomicDecrement(&s_liveObjects); }

    CUnknownImp(const CUnknownImp&) = delete;
    CUnknownImp& operator=(const CUnknownImp&) = delete;

    // Components and factories of the module alive right now.
    static LONG LiveObjectCount() { return __atomic_load_n(&s_liveObjects, __ATOMIC_SEQ_CST); }

protected:
    ULONG AddRefImp() { return static_cast<ULONG>(vtl::platform::AtomicIncrement(&m_refCount)); }

    // Returns the value that this decrement produced; the caller whose
    // decrement reaches 0 destroys the object.
    ULONG ReleaseImp() {
        LONG remaining = vtl::platform::AtomicDecrement(&m_refCount);
        if (remaining == 0) delete this;
        return static_cast<ULONG>(remaining);
    }

    volatile LONG m_refCount;

private:
    static volatile LONG s_liveObjects;
};

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_UNKNOWN_IMP_H
