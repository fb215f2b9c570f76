#include "capi/recursion.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// The portable build (the wheel) runs on older systems than the one it is built on. glibc 2.32
// and 2.34 gave these two functions new symbol versions as libpthread moved into libc; the
// versions of the architecture's first glibc still name the same functions, in libc since 2.34
// and in libpthread before, so bound to those the module loads with the older glibc the
// wheel's manylinux tag promises.
#if defined(BITLOOM_PORTABLE) && defined(__GLIBC__)
#if defined(__x86_64__)
#define BITLOOM_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define BITLOOM_GLIBC_BASE "GLIBC_2.17"
#endif
#ifdef BITLOOM_GLIBC_BASE
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" BITLOOM_GLIBC_BASE);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" BITLOOM_GLIBC_BASE);
#endif
#endif

namespace bitloom::py {
namespace {

// The lowest frame address at which an entry still starts on this thread: a quarter of the
// thread's stack is left to the interpreter and to whatever the deepest level calls. 0 until
// the thread's first call; 1 (no limit) when the stack's extent is not known. Read on every
// packet call: the initial-exec model reads it at a fixed offset from the thread pointer instead
// of asking the dynamic linker each time, as the default model of a loaded library does.
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t t_stack_floor = 0;

std::uintptr_t find_stack_floor() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 1;
    void* lowest = nullptr;
    std::size_t size = 0;
    const int found = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0 || lowest == nullptr || size == 0) return 1;
    return reinterpret_cast<std::uintptr_t>(lowest) + size / 4;
}

// Whether the caller's frame lies in the reserved quarter of the stack (stacks grow down). The
// frame address is that of the real stack even where AddressSanitizer moves locals elsewhere.
[[gnu::noinline]] bool stack_nearly_full() noexcept {
    std::uintptr_t floor = t_stack_floor;
    if (floor == 0) t_stack_floor = floor = find_stack_floor();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

}  // namespace

bool RecursionGuard::enter(const char* where) noexcept {
    if (Py_EnterRecursiveCall(where) != 0) return false;
    if (stack_nearly_full()) [[unlikely]] {
        Py_LeaveRecursiveCall();
        PyErr_Format(PyExc_RecursionError,
                     "maximum recursion depth exceeded%s (the thread's stack is nearly full)",
                     where);
        return false;
    }
    return true;
}

}  // namespace bitloom::py
