/*
 * ScanCfgRecord: the 2072-byte record that IScanCfg::GetCfg fills and
 * IScanCfg::SetCfg takes, with the names of its option and lock bits and the
 * result codes of both operations. Every offset is fixed: hosts compile
 * against this layout. Little-endian 32-bit integers, natural alignment (no
 * packing is needed for this layout). No field is pointer-sized, so the
 * layout is the same for 32-bit and 64-bit hosts. Usable from C and C++.
 */
#ifndef VTLSCANCFG_RECORD_H
#define VTLSCANCFG_RECORD_H

#include <stddef.h>

#include "vtlscancfg_ids.h"
#include "vtlscancfg_wintypes.h"

/* Sizes, in bytes. */
#define SCANCFG_RECORD_SIZE 2072u
#define SCANCFG_BLOCK25_SIZE 1918u
#define SCANCFG_RESERVED_SIZE 130u
/* The block store's block that Block25 carries. */
#define SCANCFG_BLOCK_NUMBER 25u

/* SetCfg compares the whole record, all 2072 bytes, with the last one that
 * the same object read (GetCfg) or accepted; an object that has read nothing
 * compares with zeros. A change of Reserved or Locks alone is a changed
 * record: no key is written, but block 25 is and both messages are sent. */
typedef struct ScanCfgRecord {
    DWORD CpuLimitLevel;                  /*    0: 0, 1 or 2 (0 least limited); SetCfg stores any other
                                                   value as 2. Kept in the installation's registry:
                                                   without one it reads 2 and is not stored */
    DWORD AutoTreatInfected;              /*    4: "TaskRoutine\AutoTreatInfected" */
    DWORD FileTypeFilter;                 /*    8: "TaskRoutine\FileTypeFilter" bit mask */
    DWORD Options;                        /*   12: SCF_* bits */
    DWORD PackageSizeLimit;               /*   16: counts only while SCF_PACKAGE_SIZE_LIMIT is set; the
                                                   switch on with 0 stores 0, which reads as off and 20 */
    BYTE Block25[SCANCFG_BLOCK25_SIZE];   /*   20: block 25 of the block store, opaque */
    BYTE Reserved[SCANCFG_RESERVED_SIZE]; /* 1938: never stored, always zero on reading; compared by
                                                   SetCfg (see above) */
    DWORD Locks;                          /* 2068: SCL_* bits as GetCfg read the lock values; never
                                                   consulted for the locks by SetCfg (it reads the lock
                                                   values), but compared (see above) */
} ScanCfgRecord;

/* Options bits. 0x4 and the bits above 0x10 are never set on reading and never
 * looked at on writing. */
#define SCF_ONLY_SCAN_POP_MALWARE 0x1u /* "TaskRoutine\OnlyScanPopMalware" */
#define SCF_USE_AI 0x2u                /* "TaskRoutine\UseAI" */
#define SCF_PACKAGE_SIZE_LIMIT 0x8u    /* "TaskRoutine\PackageSizeLimit" nonzero */
#define SCF_ALERT_SOUND 0x10u          /* "TaskRoutine\AlertSound" */

/* Locks bits: a set bit means that the administrator locked the group. SetCfg
 * writes a group only when its lock value reads as 0 from the settings store:
 * a lock value that the store does not hold keeps the group from being
 * written, while GetCfg shows its bit clear. */
#define SCL_ONLY_SCAN_POP_MALWARE 0x1u /* PackageSizeLimit, OnlyScanPopMalware, UseAI, CpuLimitLevel */
#define SCL_FILE_TYPE_FILTER 0x2u      /* FileTypeFilter */
#define SCL_AUTO_TREAT_INFECTED 0x4u   /* AutoTreatInfected, AlertSound */

/* Results of GetCfg and SetCfg. */
#define SCANCFG_OK 0u
#define SCANCFG_NOT_BOUND 1u      /* the object has no settings store */
#define SCANCFG_BAD_LENGTH 2u     /* the length is not SCANCFG_RECORD_SIZE */
#define SCANCFG_NULL_RECORD 3u    /* the record pointer is null */

/* VTL_SCANCFG_CHECK(name, cond) stops the compile when cond is false: with
 * static_assert in C++11 and later, with _Static_assert in C11 and later, and
 * elsewhere (C89, C99, older compilers) through an array type of negative size
 * named vtl_scancfg_check_<name>. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define VTL_SCANCFG_CHECK(name, cond) static_assert(cond, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VTL_SCANCFG_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define VTL_SCANCFG_CHECK(name, cond) typedef char vtl_scancfg_check_##name[(cond) ? 1 : -1]
#endif

VTL_SCANCFG_CHECK(DWORD_is_32_bits, sizeof(DWORD) == 4);
/* 32 bits on x86-64 too, where pointers and handles are 8 bytes. */
VTL_SCANCFG_CHECK(ULONG_is_32_bits, sizeof(ULONG) == 4);
VTL_SCANCFG_CHECK(CpuLimitLevel_at_0, offsetof(ScanCfgRecord, CpuLimitLevel) == 0);
VTL_SCANCFG_CHECK(AutoTreatInfected_at_4, offsetof(ScanCfgRecord, AutoTreatInfected) == 4);
VTL_SCANCFG_CHECK(FileTypeFilter_at_8, offsetof(ScanCfgRecord, FileTypeFilter) == 8);
VTL_SCANCFG_CHECK(Options_at_12, offsetof(ScanCfgRecord, Options) == 12);
VTL_SCANCFG_CHECK(PackageSizeLimit_at_16, offsetof(ScanCfgRecord, PackageSizeLimit) == 16);
VTL_SCANCFG_CHECK(Block25_at_20, offsetof(ScanCfgRecord, Block25) == 20);
/* The sizes of the arrays as the distance to the next field: no null pointer
 * and no cast, which C++ hosts built with -Wold-style-cast or
 * -Wzero-as-null-pointer-constant would be warned of. */
VTL_SCANCFG_CHECK(Block25_is_1918_bytes, offsetof(ScanCfgRecord, Reserved) - offsetof(ScanCfgRecord, Block25) == 1918);
VTL_SCANCFG_CHECK(Reserved_at_1938, offsetof(ScanCfgRecord, Reserved) == 1938);
VTL_SCANCFG_CHECK(Reserved_is_130_bytes, offsetof(ScanCfgRecord, Locks) - offsetof(ScanCfgRecord, Reserved) == 130);
VTL_SCANCFG_CHECK(Locks_at_2068, offsetof(ScanCfgRecord, Locks) == 2068);
VTL_SCANCFG_CHECK(record_is_2072_bytes, sizeof(ScanCfgRecord) == 2072);

#endif /* VTLSCANCFG_RECORD_H */
