// Wraps every entry of the platform table for the life of the object, each in
// a function of the entry's own type (calling convention included), so that a
// test sees or steers every platform call:
//
//   struct Counter {
//       static inline Win32Api next;  // what the entries were: call on to these
//       template <size_t I, class R, class... A>
//       static R Call(A... args) { ++calls; return (next.*Win32Slot<I>::kMember)(args...); }
//   };
//   ScopedWrapAll<Counter> counting;
//
// The wrappers go over the table as it is, so a ScopedWin32Override made
// before stays in effect beneath them (in Hook::next). The table is put back
// whole at the end.
#ifndef VTL_TESTS_WIN32_WRAP_H
#define VTL_TESTS_WIN32_WRAP_H

#include <stddef.h>

#include <utility>

#include "platform/win32.h"

namespace vtltest {

template <class Hook>
class ScopedWrapAll {
public:
    ScopedWrapAll() : m_saved(vtl::platform::g_win32) {
        Hook::next = vtl::platform::g_win32;
        Put(std::make_index_sequence<vtl::platform::kWin32FnCount>());
    }
    ~ScopedWrapAll() { vtl::platform::g_win32 = m_saved; }
    ScopedWrapAll(const ScopedWrapAll&) = delete;
    ScopedWrapAll& operator=(const ScopedWrapAll&) = delete;

private:
    template <size_t I, class R, class... A>
    static R WINAPI Fn(A... args) {
        return Hook::template Call<I, R, A...>(args...);
    }
    // The wrapper of entry I, its type deduced from the entry.
    template <size_t I, class R, class... A>
    static constexpr auto For(R(WINAPI*)(A...)) -> R(WINAPI*)(A...) {
        return &Fn<I, R, A...>;
    }
    template <size_t... I>
    static void Put(std::index_sequence<I...>) {
        using vtl::platform::g_win32;
        using vtl::platform::Win32Slot;
        ((g_win32.*Win32Slot<I>::kMember = For<I>(g_win32.*Win32Slot<I>::kMember)), ...);
    }

    vtl::platform::Win32Api m_saved;
};

}  // namespace vtltest

#endif  // VTL_TESTS_WIN32_WRAP_H
