// The object base of every component of the module.
#ifndef VTL_FRAMEWORK_UNKNOWN_IMP_H
#define VTL_FRAMEWORK_UNKNOWN_IMP_H

#include <atomic>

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

// Holds the reference count of an object (std::atomic, as every count that
// threads share) and keeps the module-wide count of
// live objects that DllCanUnloadNow answers from. Objects are always
// destroyed by deleting them through this base.
class CUnknownImp {
public:
    CUnknownImp() : m_refCount(0) { ++s_liveObjects; }
    virtual ~CUnknownImp() { --s_liveObjects; }

    CUnknownImp(const CUnknownImp&) = delete;
    CUnknownImp& operator=(const CUnknownImp&) = delete;

    // Components and factories of the module alive right now.
    static LONG LiveObjectCount() { return s_liveObjects.load(); }

protected:
    ULONG AddRefImp() { return static_cast<ULONG>(++m_refCount); }

    // Returns the value that this decrement produced; the caller whose
    // decrement reaches 0 destroys the object.
    ULONG ReleaseImp() {
        LONG remaining = --m_refCount;
        if (remaining == 0) delete this;
        return static_cast<ULONG>(remaining);
    }

    std::atomic<LONG> m_refCount;

private:
    static std::atomic<LONG> s_liveObjects;
};

}  // namespace qkcom
}  // namespace qkdk

#endif  // VTL_FRAMEWORK_UNKNOWN_IMP_H
