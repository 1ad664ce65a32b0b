/*
 * Plays the host side of a set of COM-style interfaces inside the process: a table hands out
 * components by class, a loader creates them, and stores keep their values in the registry or in
 * memory. LocalHost fills one HostState; each component points back to it for the log, the
 * steering answers and the storage. A client call usually applies its steering first, then does
 * its work through HostState, and logs its arguments and result. Lookup and CreateObject log
 * themselves before calling into an object and complete that entry afterwards, so nested calls
 * follow their cause. Components live by reference count, but the host tracks them from
 * construction to destruction and deletes the leftovers when it ends.
 */
#include "hostlocal.h"

#include "util/handle.h"
#include "util/utf.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace vtlhost {

using vtl::platform::g_win32;
using vtl::util::ComRef;

using vtl::util::WString;

// External linkage comes from the extern declaration in the header; a const at namespace scope
// would otherwise be local to this source file.
const WCHAR kDefaultRoot[] = WTXT("Software\\VtlTest\\HostLocal");

namespace {

constexpr HRESULT kHrNotImpl = static_cast<HRESULT>(0x80004001L);
// WriteBlock takes no length and reads exactly this many bytes from its caller; ReadBlock copies
// out at most this many.
constexpr DWORD kBlockSize = 1918;
// The one number ReadBlock accepts; any other is answered like a block that isn't stored.
constexpr DWORD kBlockNumber = 25;
const WCHAR kBlockValue[] = WTXT("Block25");
const WCHAR kDwordValue[] = WTXT("Value");

HRESULT HrFromWin32(LONG rc) {
    // Same mapping as HRESULT_FROM_WIN32: 0 stays S_OK, 5 becomes 0x80070005, and a value that is
    // already negative passes through unchanged.
    return rc <= 0 ? static_cast<HRESULT>(rc) : static_cast<HRESULT>((static_cast<DWORD>(rc) & 0xFFFF) | 0x80070000u);
}

// A bytewise comparison is exact here because a GUID (4 + 2 + 2 + 8 bytes) has no padding.
bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Null counts as empty text, so a null service or key path still gives a well-formed path with an
// empty part in it.
WString Text(const WCHAR* s) { return s != nullptr ? WString(s) : WString(); }

// A key path as the memory storage compares it: without regard to ASCII case.
WString Folded(WString s) {
    for (WCHAR& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
    return s;
}

}  // namespace


// --- the call log ------------------------------------------------------------

void CallLog::Add(const Call& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
}

std::vector<Call> CallLog::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // logging.
    return m_calls;
}

std::vector<Call> CallLog::CallsFrom(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index at or past the end gives an empty list. This also covers an index taken before
    // Clear shortened the log, for which begin() + index would be out of range.
    if (index >= m_calls.size()) return std::vector<Call>();
    return std::vector<Call>(m_calls.begin() + static_cast<std::ptrdiff_t>(index), m_calls.end());
}

static bool IsRefCounting(const std::string& name) {
    auto ends = [&](const char* suffix) {
        size_t n = strlen(suffix);
        // The length test comes first: for a name shorter than the suffix, name.size() - n would
        // wrap around.
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    // Matching the end of the name covers all interfaces alike: "IObjectTable::Release" counts as
    // reference counting, "ISettingsStore::GetDword" doesn't.
    return ends("::QueryInterface") || ends("::AddRef") || ends("::Release");
}

std::vector<std::string> CallLog::Names(bool withRefCounting) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const Call& call : m_calls)
        if (withRefCounting || !IsRefCounting(call.name)) names.push_back(call.name);
    return names;
}

std::vector<Call> CallLog::Named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Call> out;
    for (const Call& call : m_calls)
        if (call.name == name) out.push_back(call);
    return out;
}

// Takes no lock itself: Named locks the mutex, which isn't recursive, so locking here as well
// would deadlock.
size_t CallLog::Count(const std::string& name) const { return Named(name).size(); }

size_t CallLog::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

void CallLog::Complete(size_t index, const Call& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // If Clear emptied the log between the recording and its completion, the index may no longer
    // exist and the result is dropped.
    if (index < m_calls.size()) m_calls[index] = call;
}

void CallLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

// --- the host's state ----------------------------------------------------------

struct HostState {
    CallLog log;
    WString root;
    Storage storage = Storage::Registry;
    // A count and not a flag, because operations may overlap on several threads: the first to
    // finish must not remove the mark of one still running.
    std::atomic<int> storeCalls{0};  // store operations running now

    // Storage::Memory: the settings by folded service and key path, and block 25.
    std::mutex memoryMutex;
    std::unordered_map<WString, DWORD> memoryValues;
    // Tells a stored block of zero bytes from no block at all; memoryBlock is empty in both cases.
    bool memoryHasBlock = false;
    std::vector<BYTE> memoryBlock;

    bool refuseObjectTable = false;
    // The result and the hand-out are independent, so a test can pair a failure code with a real
    // object, or S_OK with null.
    struct LookupAnswer {
        CLSID clsid;
        HRESULT result;
        bool handOut;
    };
    // At most one answer per class, because SetLookupAnswer removes the old one before it adds the
    // new.
    std::vector<LookupAnswer> lookupAnswers;
    // Only appended to; a class may appear several times and the readers let the latest entry win.
    // The same goes for getDwordFailures.
    std::vector<std::pair<CLSID, HRESULT>> createFailures;
    // Key paths are matched exactly here, letter case included, unlike the names in the memory
    // storage.
    std::vector<std::pair<WString, HRESULT>> getDwordFailures;
    // S_OK means no steering, here and in readBlockFailure.
    HRESULT registerFailure = S_OK;
    HRESULT readBlockFailure = S_OK;
    HRESULT getSenderResult = S_OK;
    bool getSenderHandsOut = true;
    LONG sendResult = 0;
    std::function<void(const Call&)> messageObserver;

    // The component made last of each class. These are plain pointers without a reference; Untrack
    // sets them to null when their component is deleted.
    ObjectTable* table = nullptr;
    Loader* loader = nullptr;
    SettingsStore* settings = nullptr;
    BlockStore* blocks = nullptr;
    MsgComponent* messages = nullptr;

    std::vector<Component*> alive;  // every component of this host not yet deleted
    std::vector<Component*> held;   // the components the host holds a reference to

    // Registry key of a setting, under HKEY_LOCAL_MACHINE.
    WString SettingKey(const WCHAR* service, const WCHAR* keyPath) const {
        // With the default root, service "Svc" and key path "Scan\Mode" give
        // "Software\VtlTest\HostLocal\Svc\Scan\Mode".
        return root + WTXT("\\") + Text(service) + WTXT("\\") + Text(keyPath);
    }

    // A setting's name in the memory storage (the root is the same for all).
    static WString MemoryKey(const WCHAR* service, const WCHAR* keyPath) {
        // Service and key path are folded together: "Svc" and "Scan\Mode" give "SVC\SCAN\MODE",
        // the same entry as "svc" and "SCAN\mode".
        return Folded(Text(service) + WTXT("\\") + Text(keyPath));
    }

    // The storage, in the registry or in memory; Win32 error codes.
    LONG ReadSetting(const WCHAR* service, const WCHAR* keyPath, DWORD* value);
    // Both writers replace what was stored before under the same name.
    LONG WriteSetting(const WCHAR* service, const WCHAR* keyPath, DWORD value);
    LONG WriteBlockValue(const BYTE* data, DWORD cb);
    std::vector<BYTE> ReadBlockValue(LONG* status);
    void Erase();

    // A new component of clsid, held by the host; null for an unknown class.
    Component* Make(REFCLSID clsid, IUnknown** unknown);
};

void Component::HostHold() { ++m_refCount; }

// May delete the component, so the caller must not touch it afterwards unless it knows of another
// reference.
void Component::HostDrop() {
    if (--m_refCount == 0) delete this;
}

// The count goes into both value and result, so a test can read it from either field.
void Component::RecordCount(const char* operation, LONG count) {
    Call call;
    call.name = std::string(m_name) + "::" + operation;
    call.value = static_cast<DWORD>(count);
    call.result = count;
    Record(call);
}

ULONG Component::DoAddRef() {
    LONG n = ++m_refCount;
    RecordCount("AddRef", n);
    return static_cast<ULONG>(n);
}

ULONG Component::DoRelease() {
    // Works on the count this very decrement left; reading m_refCount again could show another
    // thread's change and make two callers delete, or none.
    LONG n = --m_refCount;
    // Must come before the delete, since recording reads m_name and m_host. The return below uses
    // only the local n.
    RecordCount("Release", n);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

void Component::Record(Call call) { m_host->log.Add(call); }

HRESULT Component::NotImplemented(const char* name) {
    Call call;
    call.name = name;
    call.result = kHrNotImpl;
    Record(call);
    return kHrNotImpl;
}

// self has to be the interface pointer, not the Component pointer: Component is a second base of
// LocalComponent, so the two addresses differ. ppv must not be null.
HRESULT Component::AnswerQuery(REFIID riid, const IID& own, void* self, void** ppv) {
    Call call;
    call.name = std::string(m_name) + "::QueryInterface";
    call.iid = riid;
    HRESULT hr = E_NOINTERFACE;
    *ppv = nullptr;
    if (SameGuid(riid, IID_IUnknown) || SameGuid(riid, own)) {
        *ppv = self;
        hr = S_OK;
    }
    call.object = *ppv;
    call.result = hr;
    // Logged before the reference is added, so a successful query shows up as QueryInterface
    // followed by AddRef.
    Record(call);
    if (hr == S_OK) DoAddRef();
    return hr;
}

// Components register themselves with their host while they exist, so that
// the host can end them and its "last made" pointers never dangle.
static void Track(HostState* host, Component* c) { host->alive.push_back(c); }
// Runs for each deletion, whoever causes it. The "last made" pointers are cleared only if they
// still name this component; deleting an older settings store leaves the pointer to a newer one
// alone.
static void Untrack(HostState* host, Component* c) {
    host->alive.erase(std::remove(host->alive.begin(), host->alive.end(), c), host->alive.end());
    host->held.erase(std::remove(host->held.begin(), host->held.end(), c), host->held.end());
    if (host->table == c) host->table = nullptr;
    if (host->loader == c) host->loader = nullptr;
    if (host->settings == c) host->settings = nullptr;
    if (host->blocks == c) host->blocks = nullptr;
    if (host->messages == c) host->messages = nullptr;
}

// A small wrapper so that every concrete component is tracked from
// construction to destruction.
template <class T>
class Tracked final : public T {
public:
    // T is fully built by the time it is tracked, so a constructor that throws leaves no entry
    // behind in the alive list.
    explicit Tracked(HostState* host) : T(host) { Track(host, this); }
    // Runs before T's own destructor, so the host has already forgotten the table when
    // ~ObjectTable releases its entries. The base is a template parameter, hence this-> to find
    // m_host.
    ~Tracked() override { Untrack(this->m_host, this); }
};

// Returns the same object twice: as a Component for the host's bookkeeping, and through *unknown
// as the interface pointer a client or the table needs. A second component of a class doesn't
// replace the first; both live on, and only the "last made" pointer moves.
Component* HostState::Make(REFCLSID clsid, IUnknown** unknown) {
    Component* made = nullptr;
    if (SameGuid(clsid, CLSID_SettingsStore)) {
        auto* c = new Tracked<SettingsStore>(this);
        settings = c;
        *unknown = static_cast<ISettingsStore*>(c);
        made = c;
    } else if (SameGuid(clsid, CLSID_BlockStore)) {
        auto* c = new Tracked<BlockStore>(this);
        blocks = c;
        *unknown = static_cast<IBlockStore*>(c);
        made = c;
    } else if (SameGuid(clsid, CLSID_MsgComponent)) {
        auto* c = new Tracked<MsgComponent>(this);
        messages = c;
        *unknown = static_cast<IMsgComponent*>(c);
        made = c;
    } else {
        *unknown = nullptr;
        return nullptr;
    }
    // The new component starts at count 0, so this makes it 1, held by the host until LocalHost
    // ends. Clients giving back just their own references therefore can't delete it earlier.
    made->HostHold();
    held.push_back(made);
    return made;
}

// --- object table ----------------------------------------------------------------

ObjectTable::ObjectTable(HostState* host) : LocalComponent(host, "IObjectTable", IID_IObjectTable) {}

ObjectTable::~ObjectTable() { Clear(); }

HRESULT STDMETHODCALLTYPE ObjectTable::QueryInterface(REFIID riid, void** ppv) {
    // Only the table's own interface is refused; a query for IUnknown still succeeds. The base,
    // which would otherwise log the query, is bypassed, so the refusal is logged here.
    if (m_host->refuseObjectTable && SameGuid(riid, IID_IObjectTable)) {
        Call call;
        call.name = "IObjectTable::QueryInterface";
        call.iid = riid;
        call.result = E_NOINTERFACE;
        Record(call);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return LocalComponent::QueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE ObjectTable::Register(REFCLSID rclsid, IUnknown* pObject) {
    Call call;
    call.name = "IObjectTable::Register";
    call.clsid = rclsid;
    call.object = pObject;
    // A null object is an invalid argument whatever the steering says.
    call.result = pObject == nullptr ? E_INVALIDARG : m_host->registerFailure;
    Record(call);
    // Tests against S_OK and not with FAILED, so a steered success code such as S_FALSE also
    // returns without registering anything.
    if (call.result != S_OK) return call.result;
    ComRef<IUnknown> object = ComRef<IUnknown>::Share(pObject);
    // An entry of the same class is replaced in place, so repeated registrations don't add up.
    for (Entry& e : m_entries) {
        if (SameGuid(e.clsid, rclsid)) {
            e.object = std::move(object);  // the one registered before goes
            return S_OK;
        }
    }
    m_entries.push_back(Entry{rclsid, std::move(object)});
    return S_OK;
}

// component and object must be the same object. HostHold adds the count without logging an AddRef,
// and the table's entry then takes over that count. An existing entry of the class stays in the
// list.
void ObjectTable::RegisterQuietly(REFCLSID clsid, Component* component, IUnknown* object) {
    component->HostHold();
    m_entries.push_back(Entry{clsid, ComRef<IUnknown>::Adopt(object)});
}

void ObjectTable::Clear() {
    // The entries move to a local list first, so the table is already empty if releasing an object
    // leads back into it.
    std::vector<Entry> entries;
    entries.swap(m_entries);
    for (Entry& e : entries) e.object.Reset();
}

HRESULT STDMETHODCALLTYPE ObjectTable::Reserved5() { return NotImplemented("IObjectTable::Reserved5"); }
HRESULT STDMETHODCALLTYPE ObjectTable::Reserved6() { return NotImplemented("IObjectTable::Reserved6"); }

HRESULT STDMETHODCALLTYPE ObjectTable::Lookup(REFCLSID rclsid, IID iid, void** ppv) {
    Call call;
    call.name = "IObjectTable::Lookup";
    call.clsid = rclsid;
    call.iid = iid;
    // Has to be read before Record: with 7 calls logged this one lands at index 7, and afterwards
    // the size would point past it.
    size_t at = m_host->log.Size();
    Record(call);  // placed before the object's QueryInterface; completed below

    IUnknown* found = nullptr;
    // The loop doesn't stop at a match, so the entry added last wins where RegisterQuietly
    // appended a class twice.
    for (Entry& e : m_entries)
        if (SameGuid(e.clsid, rclsid)) found = e.object.Get();

    HRESULT hr;
    void* answer = nullptr;
    bool steered = false;
    for (const HostState::LookupAnswer& a : m_host->lookupAnswers) {
        if (!SameGuid(a.clsid, rclsid)) continue;
        steered = true;
        hr = a.result;
        // The outcome of this query is not used; the steered result is returned whatever it says.
        // For a class that isn't registered, answer stays null.
        if (a.handOut && found != nullptr) found->QueryInterface(iid, &answer);
    }
    if (!steered) {
        if (found == nullptr) {
            hr = kHrNotRegistered;
        } else {
            // The object's own answer decides: the reference its QueryInterface adds belongs to
            // the caller of Lookup.
            hr = found->QueryInterface(iid, &answer);
            if (FAILED(hr)) answer = nullptr;
        }
    }
    *ppv = answer;

    call.object = answer;
    call.result = hr;
    m_host->log.Complete(at, call);
    return hr;
}

// --- loader ------------------------------------------------------------------------


HRESULT STDMETHODCALLTYPE Loader::CreateObject(IObjectTable* pTable, REFCLSID rclsid, IUnknown* pUnkOuter,
                                               REFIID riid, void** ppv) {
    Call call;
    call.name = "IObjectLoader::CreateObject";
    call.clsid = rclsid;
    call.iid = riid;
    // The table is only noted in the log; creating a component doesn't use it.
    call.other = pTable;
    call.extra = pUnkOuter != nullptr ? 1 : 0;
    size_t at = m_host->log.Size();
    Record(call);

    *ppv = nullptr;
    HRESULT hr = S_OK;
    // The last switch given for a class holds; S_OK lifts an earlier failure.
    for (const auto& f : m_host->createFailures)
        if (SameGuid(f.first, rclsid)) hr = f.second;
    // Checks run in a fixed order: steered failure, then aggregation, then unknown class. So an
    // outer object given with an unknown class yields CLASS_E_NOAGGREGATION.
    if (hr == S_OK && pUnkOuter != nullptr) hr = CLASS_E_NOAGGREGATION;
    if (hr == S_OK) {
        IUnknown* unknown = nullptr;
        if (m_host->Make(rclsid, &unknown) == nullptr) {
            hr = CLASS_E_CLASSNOTAVAILABLE;
        } else {
            // On success the new component has count 2: one from Make for the host, one from this
            // query for the client. If the interface is refused, the component still exists, held
            // by the host alone.
            hr = unknown->QueryInterface(riid, ppv);
            if (FAILED(hr)) *ppv = nullptr;
        }
    }
    call.object = *ppv;
    call.result = hr;
    m_host->log.Complete(at, call);
    return hr;
}

// --- settings store ------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE SettingsStore::Reserved4() { return NotImplemented("ISettingsStore::Reserved4"); }
HRESULT STDMETHODCALLTYPE SettingsStore::Reserved5() { return NotImplemented("ISettingsStore::Reserved5"); }
HRESULT STDMETHODCALLTYPE SettingsStore::Reserved7() { return NotImplemented("ISettingsStore::Reserved7"); }
HRESULT STDMETHODCALLTYPE SettingsStore::Reserved8() { return NotImplemented("ISettingsStore::Reserved8"); }

// A stored setting is a REG_DWORD of four bytes; a value of another type or
// size is not one (ERROR_FILE_NOT_FOUND). One registry call: the key is
// opened within RegGetValueW.
static LONG RegistryReadDword(const WString& key, DWORD* value) {
    DWORD data = 0, cb = sizeof(data);
    const LONG rc = g_win32.RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), kDwordValue, RRF_RT_REG_DWORD, nullptr,
                                         &data, &cb);
    // Both codes mean that a value exists but is no four-byte REG_DWORD: either its type is
    // filtered out or it is larger than data.
    if (rc == ERROR_UNSUPPORTED_TYPE || rc == ERROR_MORE_DATA) return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    // cb now holds the size actually read. With fewer than four bytes data would be only partly
    // filled, so *value is left untouched.
    if (cb != sizeof(data)) return ERROR_FILE_NOT_FOUND;
    *value = data;
    return ERROR_SUCCESS;
}

static LONG RegistryWriteValue(const WString& key, const WCHAR* name, DWORD type, const BYTE* data, DWORD cb) {
    vtl::util::RegKey hkey;
    // Opens the key or creates it with any missing parents, so the first write into an empty store
    // needs no setup.
    LONG rc = g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE, nullptr, hkey.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return g_win32.RegSetValueExW(hkey.Get(), name, 0, type, data, cb);
}

// The block value as stored, whatever its type. A value that fits the first
// buffer (4 KiB; block 25 has 1918 bytes) takes one registry call; a larger
// one is read again at the size it needs, a few times at most, since another
// process may change it between the calls. A value of a text type (or none
// that RegGetValueW knows) is read by the plain query, which hands its bytes
// out as they are, without a terminator added.
static std::vector<BYTE> RegistryReadBlockAsStored(const WString& root, LONG* status) {
    std::vector<BYTE> data;
    vtl::util::RegKey hkey;
    *status = g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_QUERY_VALUE, hkey.Receive());
    if (*status != ERROR_SUCCESS) return data;
    // The first query passes no buffer and learns only the size; the second fetches the bytes.
    DWORD type = REG_NONE, cb = 0;
    *status = g_win32.RegQueryValueExW(hkey.Get(), kBlockValue, nullptr, &type, nullptr, &cb);
    if (*status == ERROR_SUCCESS) {
        data.resize(cb);
        *status = g_win32.RegQueryValueExW(hkey.Get(), kBlockValue, nullptr, &type,
                                           data.empty() ? nullptr : data.data(), &cb);
        // Cut to what the second query delivered, in case the value shrank in between. If it grew,
        // that query fails, and the caller gets an empty list with the error in *status.
        data.resize(*status == ERROR_SUCCESS ? cb : 0);
    }
    return data;
}

static std::vector<BYTE> RegistryReadBlock(const WString& root, LONG* status) {
    // Leaves out the string types on purpose: RegGetValueW may add terminators to those, and the
    // result would no longer be the stored bytes.
    const DWORD kUntouchedTypes = RRF_RT_REG_NONE | RRF_RT_REG_BINARY | RRF_RT_REG_DWORD | RRF_RT_REG_QWORD;
    const int kTries = 5;
    std::vector<BYTE> data(4096);
    for (int i = 0; i < kTries; ++i) {
        DWORD cb = static_cast<DWORD>(data.size());
        *status = g_win32.RegGetValueW(HKEY_LOCAL_MACHINE, root.c_str(), kBlockValue, kUntouchedTypes, nullptr,
                                       data.data(), &cb);
        if (*status == ERROR_SUCCESS) {
            data.resize(cb);
            return data;
        }
        if (*status == ERROR_UNSUPPORTED_TYPE) return RegistryReadBlockAsStored(root, status);
        if (*status != ERROR_MORE_DATA) break;
        // For a value of 6000 bytes the first try with 4096 fails and sets cb to 6000, and the
        // second try fits. If the value keeps growing through all five tries, *status stays
        // ERROR_MORE_DATA.
        data.resize(cb);  // the size it has now
    }
    // The buffer still has its working size here; without this the caller would take its filler
    // bytes for a stored block.
    data.clear();
    return data;
}

LONG HostState::ReadSetting(const WCHAR* service, const WCHAR* keyPath, DWORD* value) {
    if (storage == Storage::Registry) return RegistryReadDword(SettingKey(service, keyPath), value);
    // The lock guards the maps in memory only; the registry path has returned before it.
    std::lock_guard<std::mutex> lock(memoryMutex);
    auto it = memoryValues.find(MemoryKey(service, keyPath));
    if (it == memoryValues.end()) return ERROR_FILE_NOT_FOUND;
    *value = it->second;
    return ERROR_SUCCESS;
}

LONG HostState::WriteSetting(const WCHAR* service, const WCHAR* keyPath, DWORD value) {
    if (storage == Storage::Registry)
        return RegistryWriteValue(SettingKey(service, keyPath), kDwordValue, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&value), sizeof(value));
    std::lock_guard<std::mutex> lock(memoryMutex);
    memoryValues[MemoryKey(service, keyPath)] = value;
    return ERROR_SUCCESS;
}

LONG HostState::WriteBlockValue(const BYTE* data, DWORD cb) {
    if (storage == Storage::Registry) return RegistryWriteValue(root, kBlockValue, REG_BINARY, data, cb);
    std::lock_guard<std::mutex> lock(memoryMutex);
    memoryBlock.assign(data, data + cb);
    memoryHasBlock = true;
    return ERROR_SUCCESS;
}

std::vector<BYTE> HostState::ReadBlockValue(LONG* status) {
    if (storage == Storage::Registry) return RegistryReadBlock(root, status);
    std::lock_guard<std::mutex> lock(memoryMutex);
    *status = memoryHasBlock ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    // Returns a copy made under the lock, so a later write can't change what the caller holds.
    return memoryBlock;
}

void HostState::Erase() {
    if (storage == Storage::Registry) {
        // Takes the root key itself along with settings and block, so StoreExists is false
        // afterwards until the next write creates the key again.
        g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, root.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(memoryMutex);
    memoryValues.clear();
    memoryBlock.clear();
    memoryHasBlock = false;
}

// Marks a store operation as running (LocalHost::InStoreCall).
class StoreCallScope {
public:
    explicit StoreCallScope(HostState* host) : m_host(host) { m_host->storeCalls.fetch_add(1); }
    // Lowering the count in the destructor covers all ways out of a store operation.
    ~StoreCallScope() { m_host->storeCalls.fetch_sub(1); }
    StoreCallScope(const StoreCallScope&) = delete;
    StoreCallScope& operator=(const StoreCallScope&) = delete;

private:
    HostState* m_host;
};

HRESULT STDMETHODCALLTYPE SettingsStore::GetDword(const WCHAR* service, const WCHAR* keyPath, DWORD* pValue,
                                                  DWORD reserved1, DWORD reserved2) {
    // Declared first and so destroyed last: the operation still counts as running while its call
    // is logged, which InStoreCall relies on. The other store operations do the same.
    StoreCallScope scope(m_host);
    Call call;
    call.name = "ISettingsStore::GetDword";
    call.service = vtl::util::Utf16ToUtf8(service);
    call.key = vtl::util::Utf16ToUtf8(keyPath);
    call.other = pValue;
    call.zeros = {reserved1, reserved2};

    HRESULT hr = S_OK;
    // Steering looks at the key path alone, so a failure set for it applies under any service.
    WString key = Text(keyPath);
    // The last switch given for a key holds; S_OK lifts an earlier failure.
    for (const auto& f : m_host->getDwordFailures)
        if (f.first == key) hr = f.second;
    if (hr == S_OK) {
        if (pValue == nullptr) {
            hr = E_INVALIDARG;
        } else {
            DWORD value = 0;
            LONG rc = m_host->ReadSetting(service, keyPath, &value);
            if (rc == ERROR_SUCCESS) {
                *pValue = value;
                call.value = value;
            } else {
                // Any read error ends up as "not stored", even a denied access; ReadStoredDword
                // gives the storage's own code. *pValue keeps its old content.
                hr = kHrNotStored;
            }
        }
    }
    call.result = hr;
    Record(call);
    return hr;
}

HRESULT STDMETHODCALLTYPE SettingsStore::SetDword(const WCHAR* service, const WCHAR* keyPath, DWORD value,
                                                  DWORD reserved1, DWORD reserved2, DWORD reserved3) {
    StoreCallScope scope(m_host);
    Call call;
    call.name = "ISettingsStore::SetDword";
    call.service = vtl::util::Utf16ToUtf8(service);
    call.key = vtl::util::Utf16ToUtf8(keyPath);
    call.value = value;
    call.zeros = {reserved1, reserved2, reserved3};
    // A storage error stays readable in the result: access denied (5) becomes 0x80070005, and
    // Win32CodeOf turns that back into 5.
    call.result = HrFromWin32(m_host->WriteSetting(service, keyPath, value));
    Record(call);
    return call.result;
}

// --- block store ------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE BlockStore::Reserved4() { return NotImplemented("IBlockStore::Reserved4"); }
HRESULT STDMETHODCALLTYPE BlockStore::Reserved5() { return NotImplemented("IBlockStore::Reserved5"); }
HRESULT STDMETHODCALLTYPE BlockStore::Reserved6() { return NotImplemented("IBlockStore::Reserved6"); }
HRESULT STDMETHODCALLTYPE BlockStore::Reserved7() { return NotImplemented("IBlockStore::Reserved7"); }
HRESULT STDMETHODCALLTYPE BlockStore::Reserved8() { return NotImplemented("IBlockStore::Reserved8"); }

HRESULT STDMETHODCALLTYPE BlockStore::WriteBlock(const BYTE* pBlock) {
    StoreCallScope scope(m_host);
    Call call;
    call.name = "IBlockStore::WriteBlock";
    HRESULT hr = E_INVALIDARG;
    if (pBlock != nullptr) {
        // The caller must supply all 1918 bytes. They are logged before the write, so the record
        // has them even if the storage refuses.
        call.bytes.assign(pBlock, pBlock + kBlockSize);
        hr = HrFromWin32(m_host->WriteBlockValue(pBlock, kBlockSize));
    }
    call.result = hr;
    Record(call);
    return hr;
}

HRESULT STDMETHODCALLTYPE BlockStore::ReadBlock(DWORD blockNumber, BYTE* buffer) {
    StoreCallScope scope(m_host);
    Call call;
    call.name = "IBlockStore::ReadBlock";
    call.value = blockNumber;
    // A steered failure comes before the argument checks, so it is returned even for a null buffer
    // or another block number.
    HRESULT hr = m_host->readBlockFailure;
    if (hr == S_OK) {
        if (buffer == nullptr) {
            hr = E_INVALIDARG;
        } else if (blockNumber != kBlockNumber) {
            hr = kHrNotStored;
        } else {
            LONG status = ERROR_SUCCESS;
            std::vector<BYTE> data = m_host->ReadBlockValue(&status);
            if (status != ERROR_SUCCESS) {
                hr = kHrNotStored;
            } else {
                // The buffer must have room for 1918 bytes. Of a stored block of 2000 bytes the
                // first 1918 are copied; one of 100 bytes fills only the first 100, and the rest
                // of the buffer keeps its content.
                if (data.size() > kBlockSize) data.resize(kBlockSize);
                // An empty vector may give a null data pointer, which memcpy must not receive even
                // for zero bytes.
                if (!data.empty()) memcpy(buffer, data.data(), data.size());
                call.bytes = data;
            }
        }
    }
    call.result = hr;
    Record(call);
    return hr;
}

// --- message component and sender --------------------------------------------------------

HRESULT STDMETHODCALLTYPE MsgComponent::Reserved4() { return NotImplemented("IMsgComponent::Reserved4"); }

HRESULT STDMETHODCALLTYPE MsgComponent::GetSender(IMsgSender** ppSender) {
    Call call;
    call.name = "IMsgComponent::GetSender";
    HRESULT hr = m_host->getSenderResult;
    if (ppSender != nullptr) {
        *ppSender = m_host->getSenderHandsOut ? &m_sender : nullptr;
        call.object = *ppSender;
    } else {
        // A missing out pointer overrides the steered result, since nothing can be handed out.
        hr = E_INVALIDARG;
    }
    call.result = hr;
    Record(call);
    return hr;
}

LONG STDMETHODCALLTYPE MsgSender::SendMsg(DWORD reserved, DWORD msgNumber, const void* payload, DWORD cbPayload) {
    Call call;
    call.name = "IMsgSender::SendMsg";
    call.extra = reserved;
    call.value = msgNumber;
    // Without a payload no bytes are logged, whatever cbPayload says.
    if (payload != nullptr) {
        const BYTE* p = static_cast<const BYTE*>(payload);
        call.bytes.assign(p, p + cbPayload);
    }
    call.result = m_host->sendResult;
    // Goes to the log directly, since the sender is no Component and has no Record of its own.
    m_host->log.Add(call);
    // Runs on the sender's calling thread after the message is logged and with the log's lock
    // released, so the observer may read the log and will find this message in it.
    if (m_host->messageObserver) m_host->messageObserver(call);
    return call.result;
}

// --- the host --------------------------------------------------------------------------------

void LocalHost::SetMessageObserver(std::function<void(const Call&)> observer) {
    m_state->messageObserver = std::move(observer);
}

LocalHost::LocalHost(const WCHAR* registryRoot, Storage storage) : m_state(std::make_unique<HostState>()) {
    m_state->root = Text(registryRoot != nullptr ? registryRoot : kDefaultRoot);
    m_state->storage = storage;
    // The table comes first because the loader is registered in it. Both are raw allocations owned
    // through their counts: at the end of the constructor the table stands at 1, the loader at 2
    // (the host's hold and the registration).
    auto* table = new Tracked<ObjectTable>(m_state.get());
    table->HostHold();
    m_state->held.push_back(table);
    m_state->table = table;
    auto* loader = new Tracked<Loader>(m_state.get());
    loader->HostHold();
    m_state->held.push_back(loader);
    m_state->loader = loader;
    table->RegisterQuietly(CLSID_ObjectLoader, loader, static_cast<IObjectLoader*>(loader));
}

LocalHost::~LocalHost() {
    // The registrations go first, then the host's own references; whatever
    // is still alive after that (references a client never gave back) ends
    // with the host.
    if (m_state->table != nullptr) m_state->table->Clear();
    // Works on a copy, because a drop that deletes a component also removes it from m_state->held
    // during the loop.
    std::vector<Component*> held = m_state->held;
    for (Component* c : held) c->HostDrop();
    // Reached only if a client still holds the table. It goes before the other leftovers, because
    // its destructor releases whatever is registered and those objects must still exist. The loop
    // after it ends because each deletion takes its component off the alive list.
    if (m_state->table != nullptr) delete m_state->table;
    while (!m_state->alive.empty()) delete m_state->alive.back();
}

IUnknown* LocalHost::Table() { return m_state->table; }
ObjectTable* LocalHost::TableObject() { return m_state->table; }
Loader* LocalHost::LoaderObject() { return m_state->loader; }
CallLog& LocalHost::Log() { return m_state->log; }
SettingsStore* LocalHost::Settings() { return m_state->settings; }
BlockStore* LocalHost::Blocks() { return m_state->blocks; }
MsgComponent* LocalHost::Messages() { return m_state->messages; }

bool LocalHost::InStoreCall() const { return m_state->storeCalls.load() != 0; }

void LocalHost::Preregister(REFCLSID clsid) {
    IUnknown* unknown = nullptr;
    // The component ends up with two counts, the host's from Make and the table's. For an unknown
    // class Make returns null and nothing is registered.
    Component* made = m_state->Make(clsid, &unknown);
    if (made != nullptr && m_state->table != nullptr) m_state->table->RegisterQuietly(clsid, made, unknown);
}

void LocalHost::SetRefuseObjectTable(bool refuse) { m_state->refuseObjectTable = refuse; }

void LocalHost::SetLookupAnswer(REFCLSID clsid, HRESULT result, bool handOut) {
    auto& answers = m_state->lookupAnswers;
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const HostState::LookupAnswer& a) { return SameGuid(a.clsid, clsid); }),
                  answers.end());
    answers.push_back(HostState::LookupAnswer{clsid, result, handOut});
}

void LocalHost::ClearLookupAnswers() { m_state->lookupAnswers.clear(); }

void LocalHost::FailRegister(HRESULT hr) { m_state->registerFailure = hr; }

void LocalHost::FailCreateObject(REFCLSID clsid, HRESULT hr) { m_state->createFailures.emplace_back(clsid, hr); }

void LocalHost::FailGetDword(const WCHAR* keyPath, HRESULT hr) {
    // Stores a copy of the path, so the caller's string needn't outlive the call.
    m_state->getDwordFailures.emplace_back(Text(keyPath), hr);
}

void LocalHost::FailReadBlock(HRESULT hr) { m_state->readBlockFailure = hr; }

void LocalHost::SetGetSenderAnswer(HRESULT hr, bool handOut) {
    m_state->getSenderResult = hr;
    m_state->getSenderHandsOut = handOut;
}

void LocalHost::SetSendResult(LONG result) { m_state->sendResult = result; }

bool LocalHost::PutDword(const WCHAR* service, const WCHAR* keyPath, DWORD value) {
    return m_state->WriteSetting(service, keyPath, value) == ERROR_SUCCESS;
}

LONG LocalHost::StoreDword(const WCHAR* service, const WCHAR* keyPath, DWORD value) {
    return m_state->WriteSetting(service, keyPath, value);
}

bool LocalHost::GetStoredDword(const WCHAR* service, const WCHAR* keyPath, DWORD* value) {
    return m_state->ReadSetting(service, keyPath, value) == ERROR_SUCCESS;
}

LONG LocalHost::ReadStoredDword(const WCHAR* service, const WCHAR* keyPath, DWORD* value) {
    return m_state->ReadSetting(service, keyPath, value);
}

// Accepts any length, unlike WriteBlock, so a test can store a short or an overlong block and see
// how ReadBlock deals with it.
bool LocalHost::PutBlock(const BYTE* data, DWORD cb) { return m_state->WriteBlockValue(data, cb) == ERROR_SUCCESS; }

std::vector<BYTE> LocalHost::StoredBlock() {
    LONG status = ERROR_SUCCESS;
    // The status is dropped: a failed read looks the same as no stored block.
    return m_state->ReadBlockValue(&status);
}

void LocalHost::EraseStore() { m_state->Erase(); }

bool LocalHost::StoreExists() {
    if (m_state->storage == Storage::Memory) return true;
    vtl::util::RegKey hkey;
    // Opens without creating, so asking doesn't bring the key into being.
    return g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_state->root.c_str(), 0, KEY_QUERY_VALUE, hkey.Receive()) ==
           ERROR_SUCCESS;
}

// Undoes HrFromWin32 for positive codes: 0x80070005 gives 5, while S_OK and 0x80004001 give 0
// because their upper half isn't 0x8007.
LONG Win32CodeOf(HRESULT hr) {
    const DWORD v = static_cast<DWORD>(hr);
    return (v & 0xFFFF0000u) == 0x80070000u ? static_cast<LONG>(v & 0xFFFFu) : 0;
}

}  // namespace vtlhost
