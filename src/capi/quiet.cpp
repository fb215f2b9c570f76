/*
 * Holds the checked build's dict snapshot: digest folds the address of each key and value, in walk
 * order, into one 64-bit value, and check compares the dict's size and digest with those taken at
 * construction, stopping the process fatally on any difference.
 */
#include "capi/quiet.hpp"

#ifdef BITLOOM_CHECK_INVARIANTS
#include <cstdio>

namespace bitloom::py {

std::uint64_t DictSnapshot::digest(PyObject* dict) noexcept {
    std::uint64_t digest = 0;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        for (PyObject* object : {key, value}) {
            // Only addresses are mixed in, so computing the digest runs no Python code.
            digest = (digest ^ reinterpret_cast<std::uintptr_t>(object)) * 0x9E3779B97F4A7C15ULL;
            digest ^= digest >> 29;
        }
    }
    return digest;
}

void DictSnapshot::check(const char* where) const noexcept {
    if (dict_ == nullptr) return;
    const Py_ssize_t size = PyDict_GET_SIZE(dict_);
    if (size == size_ && digest(dict_) == digest_) return;
    static char message[512];
    std::snprintf(message, sizeof message,
                  "bitloom: Python code ran where none may run (%s): a dict walked there changed "
                  "(size %zd, now %zd)",
                  where, size_, size);
    Py_FatalError(message);
}

}  // namespace bitloom::py
#endif
