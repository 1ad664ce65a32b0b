// IComRot: the host binding that the configuration interfaces build on. It
// holds the host's object table and the components reached through it, finds
// a running component by class or has the host's loader create and register
// it, and releases what it holds when the object dies.
#ifndef VTL_HOST_COM_ROT_H
#define VTL_HOST_COM_ROT_H

#include "platform/win32.h"
#include "util/com_ref.h"
#include "vtlscancfg_host.h"

class IComRot {
protected:
    IComRot() : m_pSender(nullptr) {}
    // Runs ReleaseHostObjects for whatever is still held.
    ~IComRot();

    // The teardown: releases m_pMsgComponent, m_pLoader and m_pTable, in that
    // order. The sender carries no reference and is not released. A derived
    // object runs it from its own destructor, while the module still counts
    // the object as alive: the host's Release calls run code of the module,
    // which must not be unloaded under them.
    void ReleaseHostObjects();

    IComRot(const IComRot&) = delete;
    IComRot& operator=(const IComRot&) = delete;

    // The component of class clsid under iid, with the reference that the
    // table's Lookup or the loader's CreateObject handed out, or null. A
    // component the loader creates is registered in the table before it is
    // returned. Makes no host call without an object table.
    vtl::util::ComRef<IUnknown> GetOrCreateObject(REFCLSID clsid, IID iid);

    // Stores in field the answer of found's QueryInterface for iid, releasing
    // what the field held before; nothing changes when found is already there.
    template <class I>
    static void BindObject(vtl::util::ComRef<I>& field, vtl::util::ComRef<IUnknown> found, REFIID iid) {
        // The reference that came with the component is kept, never released:
        // it stays with the host component for the object's life, as hosts
        // expect. The field's own reference is the query's.
        IUnknown* p = found.Detach();
        if (static_cast<IUnknown*>(field.Get()) == p) return;
        field.Reset();
        if (p != nullptr) field.QueryFrom(p, iid);
    }

    vtl::util::ComRef<IObjectTable> m_pTable;          // set by Init
    vtl::util::ComRef<IObjectLoader> m_pLoader;        // fetched on the first creation
    vtl::util::ComRef<IMsgComponent> m_pMsgComponent;  // fetched on the first notification
    IMsgSender* m_pSender;                             // not counted; valid while m_pMsgComponent is held
};

#endif  // VTL_HOST_COM_ROT_H
