/*
 * Base types of the component interfaces, for C and C++.
 *
 * On Windows this is the system's own headers. Elsewhere it declares the small
 * subset of them that the module's public interfaces use, with the same names,
 * sizes and layouts: 32-bit DWORD/LONG/HRESULT, UTF-16 WCHAR, 16-byte GUIDs and
 * the IUnknown / IClassFactory interfaces in their C (lpVtbl) and C++ forms.
 */
#ifndef VTLSCANCFG_WINTYPES_H
#define VTLSCANCFG_WINTYPES_H

#ifdef _WIN32

#include <windows.h>
#include <unknwn.h>
#include <objbase.h>

#else /* !_WIN32 */

#include <stddef.h>
#include <stdint.h>
#if !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <uchar.h>
#endif

#if defined(__i386__)
#define __stdcall __attribute__((stdcall))
#else
#define __stdcall
#endif
#define WINAPI __stdcall
#define STDMETHODCALLTYPE __stdcall
#define STDAPICALLTYPE __stdcall
#define CALLBACK __stdcall

#ifdef __cplusplus
#define EXTERN_C extern "C"
#else
#define EXTERN_C extern
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int BOOL;
typedef int32_t HRESULT;
typedef char CHAR;
/* WCHAR is a UTF-16 unit: char16_t where the language has it (C++11, C11),
 * else the 16-bit unsigned integer that char16_t stands for in C. Same size
 * and layout either way, so hosts in every mode share the module's tables. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(__cpp_unicode_characters))
typedef char16_t WCHAR;
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef uint32_t REGSAM;
typedef LONG LSTATUS;

typedef void* HANDLE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

#ifdef __cplusplus
#define REFGUID const GUID&
#define REFIID const IID&
#define REFCLSID const CLSID&
#else
#define REFGUID const GUID*
#define REFIID const IID*
#define REFCLSID const CLSID*
#endif

/* HRESULT constants: C casts in C, C++ casts in C++, so that a host built with
 * -Wold-style-cast or -Wuseless-cast sees no warning from them. */
#ifdef __cplusplus
#define VTL_HRESULT(v) static_cast<HRESULT>(v)
#else
#define VTL_HRESULT(v) ((HRESULT)(v))
#endif
#define S_OK VTL_HRESULT(0L)
#define S_FALSE VTL_HRESULT(1L)
#define E_NOINTERFACE VTL_HRESULT(0x80004002L)
#define E_FAIL VTL_HRESULT(0x80004005L)
#define E_INVALIDARG VTL_HRESULT(0x80070057L)
#define E_UNEXPECTED VTL_HRESULT(0x8000FFFFL)
#define E_OUTOFMEMORY VTL_HRESULT(0x8007000EL)
#define CLASS_E_NOAGGREGATION VTL_HRESULT(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE VTL_HRESULT(0x80040111L)
#ifdef __cplusplus
/* A function, so that an HRESULT argument needs no cast (which would be a
 * useless one) and any other integer converts as it does on Windows. */
inline bool vtl_hresult_succeeded(HRESULT hr) { return hr >= 0; }
#define SUCCEEDED(hr) (vtl_hresult_succeeded(hr))
#define FAILED(hr) (!vtl_hresult_succeeded(hr))
#else
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

/* IUnknown and IClassFactory. */
#if defined(__cplusplus) && !defined(CINTERFACE)

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

#else /* C view */

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IUnknown* This, REFIID riid, void** ppvObject);
    ULONG(STDMETHODCALLTYPE* AddRef)(IUnknown* This);
    ULONG(STDMETHODCALLTYPE* Release)(IUnknown* This);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IClassFactory* This, REFIID riid, void** ppvObject);
    ULONG(STDMETHODCALLTYPE* AddRef)(IClassFactory* This);
    ULONG(STDMETHODCALLTYPE* Release)(IClassFactory* This);
    HRESULT(STDMETHODCALLTYPE* CreateInstance)(IClassFactory* This, IUnknown* pUnkOuter, REFIID riid,
                                               void** ppvObject);
    HRESULT(STDMETHODCALLTYPE* LockServer)(IClassFactory* This, BOOL fLock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

#endif /* C view */

typedef IUnknown* LPUNKNOWN;

#if !defined(__cplusplus) || defined(CINTERFACE)
#ifdef COBJMACROS
#define IUnknown_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IUnknown_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IUnknown_Release(This) (This)->lpVtbl->Release(This)
#define IClassFactory_QueryInterface(This, riid, ppv) (This)->lpVtbl->QueryInterface(This, riid, ppv)
#define IClassFactory_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IClassFactory_Release(This) (This)->lpVtbl->Release(This)
#define IClassFactory_CreateInstance(This, outer, riid, ppv) (This)->lpVtbl->CreateInstance(This, outer, riid, ppv)
#define IClassFactory_LockServer(This, fLock) (This)->lpVtbl->LockServer(This, fLock)
#endif
#endif

#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE

#endif /* !_WIN32 */

#endif /* VTLSCANCFG_WINTYPES_H */
