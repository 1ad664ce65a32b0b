// The local host: real, reference-counted implementations of the host
// components that the scan settings component calls (object table, loader,
// settings store, block store, message component and sender), shared by the
// reference host and the tests.
//
//   vtlhost::LocalHost host;                   // table with the loader registered
//   factory->CreateInstanceWithHost(host.Table(), nullptr, IID_IScanCfg, &pv);
//   ... host.Log().Calls() ...                 // every call, in order
//
// Storage. Settings and block 25 live in the registry (through the platform
// table, so the real registry on Windows and the registry file on Linux),
// under HKEY_LOCAL_MACHINE\<root> (LocalHost's argument, by default
// kDefaultRoot):
//   <root>\<service>\<key path>   value "Value", REG_DWORD   (one per setting)
//   <root>                        value "Block25", REG_BINARY (1918 bytes)
// GetDword of a setting that isn't stored fails with kHrNotStored.
// With Storage::Memory the same values live in the host object instead, key
// paths compared without regard to ASCII case as in the registry, and the
// stores make no platform call at all (for fuzzing: no file per input).
//
// Recording. Every operation of every component, AddRef and Release included,
// appends one Call to the host's CallLog, in the order the calls arrive, with
// its arguments and its result. Names are "<interface>::<operation>", e.g.
// "ISettingsStore::SetDword", "IObjectTable::Release", "IMsgSender::SendMsg".
//
// Steering. The Set*/Fail* operations of LocalHost make a chosen call fail or
// hand out a chosen answer; they stay in force until changed.
#ifndef VTL_TOOLS_HOSTLOCAL_H
#define VTL_TOOLS_HOSTLOCAL_H

#include <mutex>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "util/com_ref.h"
#include "vtlscancfg_host.h"

namespace vtlhost {

// The default registry root of the stores, under HKEY_LOCAL_MACHINE.
extern const WCHAR kDefaultRoot[];

// Where the settings store and the block store keep their values.
enum class Storage { Registry, Memory };

// GetDword of a setting that is not stored; ReadBlock when no block is stored.
constexpr HRESULT kHrNotStored = static_cast<HRESULT>(0x80070002L);
// Lookup of a class that is not registered in the table.
constexpr HRESULT kHrNotRegistered = static_cast<HRESULT>(0x80040154L);

// One call to a host component.
struct Call {
    std::string name;       // "<interface>::<operation>"
    std::string service;    // GetDword/SetDword: the service name, UTF-8
    std::string key;        // GetDword/SetDword: the key path, UTF-8
    DWORD value = 0;        // SetDword: the value; GetDword: the value handed out;
                            // SendMsg: the message number; ReadBlock: the block number;
                            // AddRef/Release: the count after the call
    DWORD extra = 0;        // SendMsg: the first (reserved) argument; CreateObject: 1 when an
                            // outer object was given
    GUID clsid = {};        // Register, Lookup, CreateObject: the class
    GUID iid = {};          // Lookup, CreateObject, QueryInterface: the interface
    const void* object = nullptr;  // Register: the object; Lookup/CreateObject/GetSender: what was handed out
    const void* other = nullptr;   // CreateObject: the table argument; GetDword: the out pointer
    std::vector<DWORD> zeros;      // the trailing arguments of GetDword/SetDword
    std::vector<BYTE> bytes;       // SendMsg: the payload; WriteBlock: the 1918 bytes
    LONG result = 0;               // what the call returned
};

// The calls of all components of one host, in order. Thread-safe.
class CallLog {
public:
    void Add(const Call& call);
    // Replaces the call at index (a call recorded before its nested calls,
    // completed with its result afterwards).
    void Complete(size_t index, const Call& call);
    std::vector<Call> Calls() const;
    // The calls from index on (those recorded after Size() gave index).
    std::vector<Call> CallsFrom(size_t index) const;
    // The names of the calls, in order, leaving out QueryInterface, AddRef and
    // Release when withRefCounting is false.
    std::vector<std::string> Names(bool withRefCounting = false) const;
    // The calls with this name.
    std::vector<Call> Named(const std::string& name) const;
    size_t Count(const std::string& name) const;
    size_t Size() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

struct HostState;

// Base of the local components: a reference count that starts at 0 and
// deletes the component at 0, and the shared call log.
class Component {
public:
    explicit Component(HostState* host, const char* name) : m_host(host), m_name(name) {}
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    LONG RefCount() const { return m_refCount.load(); }
    const char* Name() const { return m_name; }

    // The host's own references: neither recorded nor counted as calls.
    void HostHold();
    void HostDrop();

protected:
    ULONG DoAddRef();
    ULONG DoRelease();
    void Record(Call call);
    // A Reserved slot: records the call (no arguments) and answers E_NOTIMPL.
    HRESULT NotImplemented(const char* name);
    // Fills *ppv and adds a reference when riid is IUnknown or own; records the query.
    HRESULT AnswerQuery(REFIID riid, const IID& own, void* self, void** ppv);

    HostState* m_host;
    const char* m_name;
    std::atomic<LONG> m_refCount{0};

private:
    // Records AddRef or Release with the count it left.
    void RecordCount(const char* operation, LONG count);
};

// The IUnknown of a local component that implements Interface: QueryInterface
// answers IUnknown and Interface's own IID, AddRef and Release count; each of
// the three is recorded in the host's call log under the component's name.
template <class Interface>
class LocalComponent : public Interface, public Component {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return AnswerQuery(riid, m_iid, static_cast<Interface*>(this), ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

protected:
    LocalComponent(HostState* host, const char* name, const IID& iid) : Component(host, name), m_iid(iid) {}

private:
    const IID m_iid;
};

class LocalHost;

// What the host object table answers. Register keeps a counted reference to
// the object; Lookup hands out the registered object's QueryInterface answer
// for the requested interface.
class ObjectTable : public LocalComponent<IObjectTable> {
public:
    explicit ObjectTable(HostState* host);
    ~ObjectTable() override;
    // Refuses IID_IObjectTable when the host is steered to.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE Register(REFCLSID rclsid, IUnknown* pObject) override;
    HRESULT STDMETHODCALLTYPE Reserved5() override;
    HRESULT STDMETHODCALLTYPE Reserved6() override;
    HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) override;

    // Registers without recording (the host's own setup).
    void RegisterQuietly(REFCLSID clsid, Component* component, IUnknown* object);
    // Drops every registration, releasing the objects.
    void Clear();

private:
    struct Entry {
        CLSID clsid;
        vtl::util::ComRef<IUnknown> object;
    };
    std::vector<Entry> m_entries;
};

// Creates the settings store, the block store and the message component.
class Loader : public LocalComponent<IObjectLoader> {
public:
    explicit Loader(HostState* host) : LocalComponent(host, "IObjectLoader", IID_IObjectLoader) {}
    HRESULT STDMETHODCALLTYPE CreateObject(IObjectTable* pTable, REFCLSID rclsid, IUnknown* pUnkOuter, REFIID riid,
                                           void** ppv) override;
};

class SettingsStore : public LocalComponent<ISettingsStore> {
public:
    explicit SettingsStore(HostState* host) : LocalComponent(host, "ISettingsStore", IID_ISettingsStore) {}
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE Reserved5() override;
    HRESULT STDMETHODCALLTYPE GetDword(const WCHAR* service, const WCHAR* keyPath, DWORD* pValue, DWORD reserved1,
                                       DWORD reserved2) override;
    HRESULT STDMETHODCALLTYPE Reserved7() override;
    HRESULT STDMETHODCALLTYPE Reserved8() override;
    HRESULT STDMETHODCALLTYPE SetDword(const WCHAR* service, const WCHAR* keyPath, DWORD value, DWORD reserved1,
                                       DWORD reserved2, DWORD reserved3) override;
};

class BlockStore : public LocalComponent<IBlockStore> {
public:
    explicit BlockStore(HostState* host) : LocalComponent(host, "IBlockStore", IID_IBlockStore) {}
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE Reserved5() override;
    HRESULT STDMETHODCALLTYPE Reserved6() override;
    HRESULT STDMETHODCALLTYPE Reserved7() override;
    HRESULT STDMETHODCALLTYPE Reserved8() override;
    HRESULT STDMETHODCALLTYPE WriteBlock(const BYTE* pBlock) override;
    HRESULT STDMETHODCALLTYPE ReadBlock(DWORD blockNumber, BYTE* buffer) override;
};

// The sender belongs to its message component and has no reference count.
class MsgSender : public IMsgSender {
public:
    explicit MsgSender(HostState* host) : m_host(host) {}
    LONG STDMETHODCALLTYPE SendMsg(DWORD reserved, DWORD msgNumber, const void* payload, DWORD cbPayload) override;

private:
    HostState* m_host;
};

class MsgComponent : public LocalComponent<IMsgComponent> {
public:
    explicit MsgComponent(HostState* host)
        : LocalComponent(host, "IMsgComponent", IID_IMsgComponent), m_sender(host) {}
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** ppSender) override;

    MsgSender* Sender() { return &m_sender; }

private:
    MsgSender m_sender;
};

// A host: the object table with the loader registered in it, the call log,
// the steering and the store contents. Holds one reference of its own to
// every component it made (counted in RefCount()) until it dies.
class LocalHost {
public:
    explicit LocalHost(const WCHAR* registryRoot = kDefaultRoot, Storage storage = Storage::Registry);
    explicit LocalHost(Storage storage) : LocalHost(kDefaultRoot, storage) {}
    ~LocalHost();
    LocalHost(const LocalHost&) = delete;
    LocalHost& operator=(const LocalHost&) = delete;

    // The host object table to hand to CreateInstanceWithHost. Borrowed: the
    // host keeps its own reference.
    IUnknown* Table();
    ObjectTable* TableObject();
    Loader* LoaderObject();
    CallLog& Log();

    // The components the loader (or Preregister) made last of each class, or null.
    SettingsStore* Settings();
    BlockStore* Blocks();
    MsgComponent* Messages();

    // True while an operation of the stores (GetDword, SetDword, ReadBlock,
    // WriteBlock) runs, on any thread: a platform call made meanwhile is the
    // store's own. Its Call is the next one the log receives.
    bool InStoreCall() const;

    // Creates a component of clsid now and registers it in the table, as if
    // another part of the host had started it. Not recorded.
    void Preregister(REFCLSID clsid);

    // --- steering -------------------------------------------------------
    // The table's QueryInterface refuses IID_IObjectTable.
    void SetRefuseObjectTable(bool refuse);
    // Lookup of clsid returns result and hands out the registered object
    // (when handOut and the class is registered) or null.
    void SetLookupAnswer(REFCLSID clsid, HRESULT result, bool handOut);
    void ClearLookupAnswers();
    // Register fails with hr and registers nothing (S_OK: no failure).
    void FailRegister(HRESULT hr);
    // CreateObject of clsid fails with hr (S_OK: no failure).
    void FailCreateObject(REFCLSID clsid, HRESULT hr);
    // GetDword of keyPath (any service) fails with hr (S_OK: no failure).
    void FailGetDword(const WCHAR* keyPath, HRESULT hr);
    // ReadBlock fails with hr, leaving the buffer alone (S_OK: no failure).
    void FailReadBlock(HRESULT hr);
    // GetSender returns hr and hands out the sender when handOut, else null.
    void SetGetSenderAnswer(HRESULT hr, bool handOut);
    // What SendMsg returns.
    void SetSendResult(LONG result);
    // Called with the record of every message as the sender receives it,
    // before SendMsg returns (an empty function: none).
    void SetMessageObserver(std::function<void(const Call&)> observer);

    // --- store contents, straight in the storage, not recorded ------------
    bool PutDword(const WCHAR* service, const WCHAR* keyPath, DWORD value);
    // The same, answering the storage's Win32 error code (ERROR_SUCCESS when stored).
    LONG StoreDword(const WCHAR* service, const WCHAR* keyPath, DWORD value);
    bool GetStoredDword(const WCHAR* service, const WCHAR* keyPath, DWORD* value);
    // The same, answering the storage's Win32 error code: ERROR_FILE_NOT_FOUND
    // when nothing (or no REG_DWORD) is stored, another code when the read failed.
    LONG ReadStoredDword(const WCHAR* service, const WCHAR* keyPath, DWORD* value);
    bool PutBlock(const BYTE* data, DWORD cb);
    // The stored block (empty when none).
    std::vector<BYTE> StoredBlock();
    // Removes everything stored under the root.
    void EraseStore();
    // Whether the root key exists (Storage::Memory: always).
    bool StoreExists();

private:
    std::unique_ptr<HostState> m_state;
};

// The Win32 error code inside a store operation's HRESULT (0x8007xxxx), or 0
// when the result is no Win32 error.
LONG Win32CodeOf(HRESULT hr);

}  // namespace vtlhost

#endif  // VTL_TOOLS_HOSTLOCAL_H
