// IComRot: the host binding that the configuration interfaces build on. It
// holds the host's object table and the components reached through it, finds
// a running component by class or has the host's loader create and register
// it, and releases what it holds when the object dies.
#ifndef VTL_HOST_COM_ROT_H
#define VTL_HOST_COM_ROT_H

#include "platform/win32.h"
#include "vtlscancfg_host.h"

class IComRot {
protected:
    IComRot() : m_pTable(nullptr), m_pLoader(nullptr), m_pMsgComponent(nullptr), m_pSender(nullptr) {}
    // Runs ReleaseHostObjects for whatever is still held.
    ~IComRot();

    // The teardown: releases m_pMsgComponent, m_pLoader and m_pTable, in that
    // order, and clears them. The sender carries no reference and is not
    // released. A derived object runs it from its own destructor, while the
    // module still counts the object as alive: the host's Release calls run
    // code of the module, which must not be unloaded under them.
    void ReleaseHostObjects();

    IComRot(const IComRot&) = delete;
    IComRot& operator=(const IComRot&) = delete;

    // The component of class clsid under iid, exactly as the table's Lookup or
    // the loader's CreateObject handed it out (with the reference they gave),
    // or null. A component the loader creates is registered in the table
    // before it is returned. Makes no host call without an object table.
    IUnknown* GetOrCreateObject(REFCLSID clsid, IID iid);

    // Stores in field the answer of p's QueryInterface for iid, releasing what
    // the field held before; nothing changes when p is already there. p
    // itself is never released: the reference it came with stays with the
    // host component for the object's life.
    template <class I>
    static void BindObject(I*& field, IUnknown* p, REFIID iid) {
        if (static_cast<IUnknown*>(field) == p) return;
        if (field != nullptr) {
            field->Release();
            field = nullptr;
        }
        if (p != nullptr) {
            void* pv = nullptr;
            if (SUCCEEDED(p->QueryInterface(iid, &pv))) field = static_cast<I*>(pv);
        }
    }

    // The change notifications (defined with the scan settings, which own the
    // log entry they write). Both obtain the message component and its sender
    // on first use and return 0, or the failure code of obtaining them.
    HRESULT EnsureSender();
    LONG SendMsg802();
    LONG BroadcastChange(LONG monitorId);

    IObjectTable* m_pTable;          // counted; set by Init
    IObjectLoader* m_pLoader;        // counted; fetched on the first creation
    IMsgComponent* m_pMsgComponent;  // counted; fetched on the first notification
    IMsgSender* m_pSender;           // not counted; valid while m_pMsgComponent is held
};

#endif  // VTL_HOST_COM_ROT_H
