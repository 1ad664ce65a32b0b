/*
 * A host built for the system compilers' ABI (clang --target=<arch>-pc-windows-msvc:
 * their vtables, calling conventions and by-value returns), against the public
 * header's C++ view, linked without a C runtime: it imports from kernel32
 * alone. It loads the module, finds its exports by name and by ordinal, reads
 * the class table three ways, creates CScanCfg with host components of its
 * own and reads, changes, writes and reads again.
 * Usage: msvc_host MODULE
 */
#include "vtlscancfg.h"

// No C runtime: what the compiler may call for copies and zeroing.
extern "C" {
void* memset(void* d, int c, size_t n) {
    // The volatile pointer keeps the compiler from recognising the loop as a fill and replacing it
    // with a call to memset, which would be this function calling itself.
    volatile unsigned char* p = static_cast<unsigned char*>(d);
    while (n--) *p++ = static_cast<unsigned char>(c);
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    // Volatile for the same reason as in memset. The copy runs forward, so the two ranges must not
    // overlap with d above s.
    volatile unsigned char* p = static_cast<unsigned char*>(d);
    const unsigned char* q = static_cast<const unsigned char*>(s);
    while (n--) *p++ = *q++;
    return d;
}
int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}
// Under this ABI the vtable slots of pure virtual methods refer to this symbol, so the link needs
// it. Exit code 3 sets such a call apart from the codes HostMain uses (0, 1 and 2).
int _purecall(void) {
    ExitProcess(3);
    return 0;
}
}

namespace {

int g_passed = 0;
int g_failed = 0;

void Write(const char* text) {
    DWORD n = 0, length = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &n, nullptr);
}

void WriteNumber(unsigned value) {
    // Ten digits are the most a 32-bit value needs, plus the terminator. The buffer is filled from
    // its end: 305 puts '5', '0' and '3' at indexes 10, 9 and 8, and the text starts at digits +
    // 8.
    char digits[12];
    int i = 11;
    digits[i] = 0;
    // The body runs before the test so that 0 prints as "0" and not as an empty text.
    do {
        digits[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    Write(digits + i);
}

// A failure is counted and printed but does not stop the run, so a caller that goes on to use the
// checked pointer must test it again itself.
void Check(bool ok, const char* what, int line) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    Write("msvc_host.cpp:");
    WriteNumber(static_cast<unsigned>(line));
    Write(": check failed: ");
    Write(what);
    Write("\r\n");
}
// The expression is evaluated exactly once in every build, so calls with effects, such as Release,
// can stand inside it.
#define CHECK(expr) Check((expr), #expr, __LINE__)

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

bool SameText(const WCHAR* a, const char* b) {
    // The cast through unsigned char keeps a byte above 0x7F from being sign-extended before the
    // comparison.
    while (*a && *b && *a == static_cast<WCHAR>(static_cast<unsigned char>(*b))) {
        ++a;
        ++b;
    }
    // Both texts must end together. Without this, "TaskRoutine\\FileTypeFilter" would also match
    // the key that continues with "\\lock".
    return *a == 0 && *b == 0;
}

DWORD Dword(const BYTE* bytes, unsigned offset) {
    // Assembles a little-endian value byte by byte, so the offset needs no alignment: 1F 00 00 00
    // gives 0x1F. Each byte is widened before its shift, since a byte promoted to int could be
    // shifted into the sign bit.
    return static_cast<DWORD>(bytes[offset]) | static_cast<DWORD>(bytes[offset + 1]) << 8 |
           static_cast<DWORD>(bytes[offset + 2]) << 16 | static_cast<DWORD>(bytes[offset + 3]) << 24;
}

// IQKClassFactory as a header made for the system compilers declares it: the
// CLSID comes back by value, which they pass as this, then the result pointer.
struct IQKClassFactoryByValue : public IClassFactory {
    // The order of these declarations is the slot order after IClassFactory's methods. Nothing
    // here implements them: Run views the module's own vtable through this type, so moving one
    // would call a different method.
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceWithHost(IUnknown*, IUnknown*, REFIID, void**) = 0;
    virtual CLSID STDMETHODCALLTYPE GetClassIdAt(int index) = 0;
    virtual int STDMETHODCALLTYPE GetClassCount() = 0;
    virtual const WCHAR* STDMETHODCALLTYPE GetClassNameOf(REFCLSID rclsid) = 0;
};

// ---- host components: statics, counted but never freed ---------------------

template <class Interface>
HRESULT QueryOne(Interface* self, LONG* refs, const IID& own, REFIID riid, void** ppv) {
    // One address serves for both identifiers because each component has a single interface base.
    // A successful query takes a reference that the caller must release.
    if (Same(riid, IID_IUnknown) || Same(riid, own)) {
        *ppv = self;
        ++*refs;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

struct Store : public ISettingsStore {
    // The initial 1 stands for the static object itself, so balanced use by the module brings the
    // count back to 1 and never to 0.
    LONG refs = 1;
    // These values come back in the record that Run reads: 1 as the SCF_USE_AI option, 0x1F and 2
    // as they are.
    DWORD useAI = 1, fileTypes = 0x1F, autoTreat = 2;
    // Just one lock is set, so that Run can see a locked value survive a write while the unlocked
    // ones change.
    DWORD scopeLock = 0, fileTypesLock = 1, treatmentLock = 0;
    int sets = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryOne(this, &refs, IID_ISettingsStore, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    // The Reserved methods fill their vtable slots, without which the struct would stay abstract,
    // and they answer failure if called.
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }
    // Maps a key to the field behind it, for reading and writing alike; null means the key is
    // unknown. The keys must match to the letter, case included.
    DWORD* Find(const WCHAR* key) {
        if (SameText(key, "TaskRoutine\\UseAI")) return &useAI;
        if (SameText(key, "TaskRoutine\\FileTypeFilter")) return &fileTypes;
        if (SameText(key, "TaskRoutine\\AutoTreatInfected")) return &autoTreat;
        if (SameText(key, "TaskRoutine\\OnlyScanPopMalware\\lock")) return &scopeLock;
        if (SameText(key, "TaskRoutine\\FileTypeFilter\\lock")) return &fileTypesLock;
        if (SameText(key, "TaskRoutine\\AutoTreatInfected\\lock")) return &treatmentLock;
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetDword(const WCHAR* service, const WCHAR* key, DWORD* value, DWORD r1,
                                       DWORD r2) override {
        CHECK(SameText(service, "PqsService") && r1 == 0 && r2 == 0);
        DWORD* v = Find(key);
        // An unknown key fails and leaves *value alone, which is how the module learns that a
        // setting is not stored.
        if (!v) return E_FAIL;
        *value = *v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDword(const WCHAR* service, const WCHAR* key, DWORD value, DWORD r1, DWORD r2,
                                       DWORD r3) override {
        CHECK(SameText(service, "PqsService") && r1 == 0 && r2 == 0 && r3 == 0);
        ++sets;
        DWORD* v = Find(key);
        // A write to an unknown key is dropped but still counted and answered with S_OK, unlike a
        // read of one.
        if (v) *v = value;
        return S_OK;
    }
};

struct Blocks : public IBlockStore {
    LONG refs = 1;
    BYTE block[SCANCFG_BLOCK25_SIZE] = {};
    int writes = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryOne(this, &refs, IID_IBlockStore, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE WriteBlock(const BYTE* data) override {
        // The call carries no length: data must hold SCANCFG_BLOCK25_SIZE bytes, and the whole
        // block is replaced each time.
        memcpy(block, data, sizeof block);
        ++writes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadBlock(DWORD number, BYTE* buffer) override {
        CHECK(number == SCANCFG_BLOCK_NUMBER);
        // The caller's buffer must have room for the whole block, since no size is passed.
        memcpy(buffer, block, sizeof block);
        return S_OK;
    }
};

struct Sender : public IMsgSender {
    DWORD numbers[4] = {};
    BYTE last[SCANCFG_MSG_PAYLOAD_SIZE] = {};
    int count = 0;
    LONG STDMETHODCALLTYPE SendMsg(DWORD reserved, DWORD number, const void* payload, DWORD cb) override {
        CHECK(reserved == 0 && cb == SCANCFG_MSG_PAYLOAD_SIZE);
        // Only the first four numbers are kept, but the count goes on, so surplus messages still
        // show in Run's check of the count.
        if (count < 4) numbers[count] = number;
        ++count;
        // The size is tested again because the check above does not stop the call, and a copy of
        // any other size could overrun last. After several messages, last holds the payload of the
        // latest.
        if (cb == SCANCFG_MSG_PAYLOAD_SIZE) memcpy(last, payload, cb);
        return 0;
    }
};

struct Messages : public IMsgComponent {
    LONG refs = 1;
    Sender* sender = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryOne(this, &refs, IID_IMsgComponent, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_FAIL; }
    // The sender is handed out without a reference, as Sender has no count of its own.
    HRESULT STDMETHODCALLTYPE GetSender(IMsgSender** out) override {
        *out = sender;
        return S_OK;
    }
};

// Every component is running already: Lookup answers them all.
struct Table : public IObjectTable {
    LONG refs = 1;
    // Plain pointers to the statics, not counted. Run must set all three before it creates an
    // object, because Lookup follows them without a test.
    Store* store = nullptr;
    Blocks* blocks = nullptr;
    Messages* messages = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return QueryOne(this, &refs, IID_IObjectTable, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Register(REFCLSID, IUnknown*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_FAIL; }
    // The identifier comes by value: the two ABIs pass it differently (on the
    // stack on i686, as a pointer to a copy on x86-64), and it must arrive whole.
    HRESULT STDMETHODCALLTYPE Lookup(REFCLSID rclsid, IID iid, void** ppv) override {
        *ppv = nullptr;
        // The component's own QueryInterface takes the reference and sets *ppv, so a known class
        // asked for a wrong interface gives E_NOINTERFACE, while an unknown class gives E_FAIL.
        if (Same(rclsid, CLSID_SettingsStore)) return store->QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_BlockStore)) return blocks->QueryInterface(iid, ppv);
        if (Same(rclsid, CLSID_MsgComponent)) return messages->QueryInterface(iid, ppv);
        return E_FAIL;
    }
};

// The path of the one argument, quoted or not.
const WCHAR* Argument(WCHAR* line) {
    // Steps over the program name first. In a line such as "C:\my tools\host.exe" module.dll the
    // quotes keep the blank inside the name from ending it.
    WCHAR* p = line;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        // Moves past the closing quote, unless the line ended without one.
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'"') {
        // The result points into the command line itself, where the closing quote is overwritten
        // with a terminator.
        WCHAR* start = ++p;
        while (*p && *p != L'"') ++p;
        *p = 0;
        return start;
    }
    // An unquoted path runs to the end of the line, blanks included. Null means that there was no
    // argument.
    return *p ? p : nullptr;
}

ScanCfgRecord g_record;
ScanCfgRecord g_again;
// No runtime is there to run constructors before HostMain, so the member initialisers of these
// objects must stay constants that the compiler can place in the image, vtable pointers included.
Store g_store;
Blocks g_blocks;
Sender g_sender;
Messages g_messages;
Table g_table;

void Run(const WCHAR* path) {
    HMODULE module = LoadLibraryW(path);
    CHECK(module != nullptr);
    if (!module) return;
    // The order matters: names[i] must be the export with ordinal i + 1, so DllGetClassObject is
    // expected at ordinal 2.
    static const char* const names[4] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                         "DllUnregisterServer"};
    FARPROC byName[4];
    for (int i = 0; i < 4; ++i) {
        byName[i] = GetProcAddress(module, names[i]);
        CHECK(byName[i] != nullptr);
        // GetProcAddress takes an ordinal as a pointer whose value is the number itself, with the
        // high bits zero.
        CHECK(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(i + 1))) == byName[i]);
    }
    // Only these two exports are called below; the registration pair is looked up and compared, no
    // more.
    if (!byName[0] || !byName[1]) return;
    PFN_DllCanUnloadNow canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(reinterpret_cast<void*>(byName[0]));
    PFN_DllGetClassObject getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(reinterpret_cast<void*>(byName[1]));

    // The class table: the header's explicit slot, its by-value convenience,
    // and the by-value method as the system compilers call it.
    void* pv = nullptr;
    CHECK(getClassObject(CLSID_QKNullObject, IID_IQKClassFactory, &pv) == S_OK);
    qkdk::qkcom::IQKClassFactory* factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
    if (!factory) return;
    CHECK(factory->GetClassCount() == 1);
    CLSID explicitResult;
    // The fill makes a result that was never written differ from the expected identifier.
    memset(&explicitResult, 0xCC, sizeof explicitResult);
    CHECK(factory->GetClassIdAt(&explicitResult, 0) == &explicitResult);
    CHECK(Same(explicitResult, CLSID_ScanCfg));
    CHECK(Same(factory->GetClassIdAt(0), CLSID_ScanCfg));
    // The cast changes only the declaration through which the same object is called, so it holds
    // only while both declarations agree on the slots.
    IQKClassFactoryByValue* byValue = reinterpret_cast<IQKClassFactoryByValue*>(factory);
    CHECK(Same(byValue->GetClassIdAt(0), CLSID_ScanCfg));
    const WCHAR* name = byValue->GetClassNameOf(CLSID_ScanCfg);
    CHECK(name != nullptr && name[0] == 0);
    // This gives back the only reference, so neither factory nor byValue may be used after it.
    CHECK(factory->Release() == 0);

    // Hosted creation with the components above.
    g_messages.sender = &g_sender;
    g_table.store = &g_store;
    g_table.blocks = &g_blocks;
    g_table.messages = &g_messages;
    // Marks at both ends of the block show up in the record if it arrives shifted or cut short.
    g_blocks.block[0] = 0xAB;
    g_blocks.block[SCANCFG_BLOCK25_SIZE - 1] = 0xCD;
    pv = nullptr;
    CHECK(getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv) == S_OK);
    factory = static_cast<qkdk::qkcom::IQKClassFactory*>(pv);
    if (!factory) return;
    pv = nullptr;
    CHECK(factory->CreateInstanceWithHost(&g_table, nullptr, IID_IScanCfg, &pv) == S_OK);
    // The factory goes first: the object it made must live on without it.
    CHECK(factory->Release() == 0);
    IScanCfg* cfg = static_cast<IScanCfg*>(pv);
    if (!cfg) return;
    // The table's own reference plus the one the new object holds.
    CHECK(g_table.refs == 2);

    // The record read through the header's type and as bytes at their offsets.
    ULONG cb = sizeof g_record;
    // Filled with 0xCC so that a field GetCfg leaves unwritten cannot pass for a zero or a small
    // number.
    memset(&g_record, 0xCC, sizeof g_record);
    CHECK(cfg->GetCfg(&g_record, &cb) == SCANCFG_OK);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&g_record);
    CHECK(Dword(bytes, 0) == 2);  // CpuLimitLevel: no installation
    CHECK(Dword(bytes, 4) == 2 && g_record.AutoTreatInfected == 2);
    CHECK(Dword(bytes, 8) == 0x1F && g_record.FileTypeFilter == 0x1F);
    CHECK(Dword(bytes, 12) == SCF_USE_AI && g_record.Options == SCF_USE_AI);
    CHECK(Dword(bytes, 16) == 20);  // PackageSizeLimit: none stored
    CHECK(bytes[20] == 0xAB && bytes[20 + SCANCFG_BLOCK25_SIZE - 1] == 0xCD);
    // Both bytes held 0xCC before the call, so zero here proves that they were written. Offset
    // 2067 is the last byte before Locks.
    CHECK(bytes[1938] == 0 && bytes[2067] == 0);
    CHECK(Dword(bytes, 2068) == SCL_FILE_TYPE_FILTER && g_record.Locks == SCL_FILE_TYPE_FILTER);

    // A change of each kind; the file-type filter is locked.
    g_record.Options = 0;
    g_record.AutoTreatInfected = 3;
    // Differs from the stored 0x1F, so that a write that ignored the lock would show in the store.
    g_record.FileTypeFilter = 0x3F;
    g_record.Block25[1] = 0x11;
    CHECK(cfg->SetCfg(&g_record, sizeof g_record) == SCANCFG_OK);
    // The call succeeds as a whole although one field is locked: the two unlocked values arrive
    // and the filter keeps 0x1F.
    CHECK(g_store.useAI == 0 && g_store.autoTreat == 3 && g_store.fileTypes == 0x1F);
    CHECK(g_blocks.writes == 1 && g_blocks.block[1] == 0x11);
    CHECK(g_sender.count == 2 && g_sender.numbers[0] == SCANCFG_MSG_SETTINGS_CHANGED &&
          g_sender.numbers[1] == SCANCFG_MSG_BROADCAST);
    // Two messages were sent, so these offsets are read from the payload of the second, the
    // broadcast.
    CHECK(Dword(g_sender.last, 264) == SCANCFG_CHANGE_AREA_SCAN_TASK);
    CHECK(Dword(g_sender.last, 268) == static_cast<DWORD>(SCANCFG_MONITOR_ID));

    // Set again because the earlier GetCfg received its address and may have changed it.
    cb = sizeof g_again;
    CHECK(cfg->GetCfg(&g_again, &cb) == SCANCFG_OK);
    CHECK(g_again.AutoTreatInfected == 3 && g_again.Options == 0 && g_again.Block25[1] == 0x11);

    CHECK(cfg->Release() == 0);
    CHECK(g_table.refs == 1);
    // Asked only after the last release, and before FreeLibrary, since the vtables of any live
    // object lie inside the module.
    CHECK(canUnload() == S_OK);
    FreeLibrary(module);
}

}  // namespace

// Every path ends in ExitProcess, as there is no runtime to turn a return value into an exit code.
extern "C" void __cdecl HostMain(void) {
    const WCHAR* path = Argument(GetCommandLineW());
    if (!path) {
        Write("usage: msvc_host MODULE\r\n");
        ExitProcess(2);
    }
    Run(path);
    Write("msvc_host: ");
    WriteNumber(static_cast<unsigned>(g_passed));
    Write(" passed, ");
    WriteNumber(static_cast<unsigned>(g_failed));
    Write(" failed\r\n");
    // Success needs at least one passed check as well as no failure, so a run that checked nothing
    // does not count as good.
    ExitProcess(g_failed == 0 && g_passed > 0 ? 0 : 1);
}
