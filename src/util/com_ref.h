// One counted reference to a component interface: released once, at the end
// of its scope or when it is given another. A copy adds a reference of its
// own; a move hands the reference on.
//
//   util::ComRef<IScanCfg> cfg = util::ComRef<IScanCfg>::Adopt(static_cast<IScanCfg*>(pv));
//   cfg->GetCfg(...);                       // Release at the end of the scope
//   return cfg.Detach();                    // or hand the reference to the caller
#ifndef VTL_UTIL_COM_REF_H
#define VTL_UTIL_COM_REF_H

#include <cstddef>

#include "platform/win32.h"

namespace vtl {
namespace util {

template <class I>
class ComRef {
public:
    ComRef() noexcept : m_p(nullptr) {}
    ComRef(std::nullptr_t) noexcept : m_p(nullptr) {}
    ~ComRef() { Reset(); }

    // Takes over the reference that the caller owns (no AddRef).
    static ComRef Adopt(I* p) noexcept {
        ComRef r;
        r.m_p = p;
        return r;
    }
    // Adds a reference of its own.
    static ComRef Share(I* p) {
        if (p != nullptr) p->AddRef();
        return Adopt(p);
    }

    ComRef(const ComRef& other) : m_p(other.m_p) {
        if (m_p != nullptr) m_p->AddRef();
    }
    ComRef(ComRef&& other) noexcept : m_p(other.Detach()) {}
    // The new reference is taken before the old one goes.
    ComRef& operator=(const ComRef& other) {
        if (this != &other) Attach(Share(other.m_p).Detach());
        return *this;
    }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) Attach(other.Detach());
        return *this;
    }

    I* Get() const { return m_p; }
    // The interface itself: its reference stays the ComRef's, so AddRef and
    // Release through -> are the caller's own business (Reset, Attach and
    // Detach manage the one that the ComRef owns).
    I* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    void Reset() {
        I* p = m_p;
        m_p = nullptr;
        if (p != nullptr) p->Release();
    }
    // Releases what it holds, then owns the caller's reference p.
    void Attach(I* p) {
        I* old = m_p;
        m_p = p;
        if (old != nullptr) old->Release();
    }
    // Gives the reference up without releasing it.
    I* Detach() noexcept {
        I* p = m_p;
        m_p = nullptr;
        return p;
    }

    // Where a call that answers with an interface (a void** out-parameter)
    // writes it: releases what it holds first, and owns what the call wrote
    // at the end of the full expression that holds the call.
    //
    //   util::ComRef<IObjectLoader> loader;
    //   HRESULT hr = table->Lookup(CLSID_ObjectLoader, IID_IObjectLoader, loader.PutVoid());
    class VoidOut {
    public:
        explicit VoidOut(ComRef& owner) noexcept : m_owner(owner) {}
        ~VoidOut() { m_owner.Attach(static_cast<I*>(m_pv)); }
        VoidOut(const VoidOut&) = delete;
        VoidOut& operator=(const VoidOut&) = delete;
        operator void**() noexcept { return &m_pv; }

    private:
        ComRef& m_owner;
        void* m_pv = nullptr;
    };
    VoidOut PutVoid() {
        Reset();
        return VoidOut(*this);
    }

    // Releases what it holds, then asks source for iid and keeps the answer
    // when the query succeeds. Returns the query's result.
    HRESULT QueryFrom(IUnknown* source, REFIID iid) {
        Reset();
        void* pv = nullptr;
        HRESULT hr = source->QueryInterface(iid, &pv);
        if (SUCCEEDED(hr)) m_p = static_cast<I*>(pv);
        return hr;
    }

private:
    I* m_p;
};

template <class I>
bool operator==(const ComRef<I>& a, std::nullptr_t) {
    return a.Get() == nullptr;
}
template <class I>
bool operator==(std::nullptr_t, const ComRef<I>& a) {
    return a.Get() == nullptr;
}
template <class I>
bool operator!=(const ComRef<I>& a, std::nullptr_t) {
    return a.Get() != nullptr;
}
template <class I>
bool operator!=(std::nullptr_t, const ComRef<I>& a) {
    return a.Get() != nullptr;
}

}  // namespace util
}  // namespace vtl

#endif  // VTL_UTIL_COM_REF_H
