// "No Python code runs here", checked.
//
// Some code holds pointers borrowed from a dict walk, or a size read before, across a stretch
// in which it calls only what runs no Python code. Python code run there could change or free
// the dict and what it holds, and the pointers would dangle. A QuietScope names such a stretch
// and the dicts it relies on. In a build with BITLOOM_CHECK_INVARIANTS (the sanitizer build),
// it records each dict's size and (key, value) pairs when given the dict, and reads them again
// when the scope ends (or when check() is called): a dict that differs means Python code ran
// inside the scope, and the process stops with a fatal error that names the scope. In any
// other build it holds nothing and its calls compile to nothing.
//
// Only a change to the dicts is seen: Python code that ran and changed none of them escapes the
// check, harmlessly for the pointers it guards.
#pragma once

#include <Python.h>

#ifdef BITLOOM_CHECK_INVARIANTS
#include <cstdint>
#include <vector>
#endif

namespace bitloom::py {

#ifdef BITLOOM_CHECK_INVARIANTS

// A dict's size and a digest of its (key, value) pairs in order, taken without running Python
// code and without a reference to the dict (the caller keeps it alive).
class DictSnapshot {
public:
    DictSnapshot() = default;
    explicit DictSnapshot(PyObject* dict) noexcept
        : dict_(dict), size_(PyDict_GET_SIZE(dict)), digest_(digest(dict)) {}

    [[nodiscard]] PyObject* dict() const noexcept { return dict_; }
    // Stops the process, naming `where`, when the dict no longer matches.
    void check(const char* where) const noexcept;

private:
    static std::uint64_t digest(PyObject* dict) noexcept;

    PyObject* dict_ = nullptr;
    Py_ssize_t size_ = 0;
    std::uint64_t digest_ = 0;
};

class QuietScope {
public:
    explicit QuietScope(const char* where) noexcept : where_(where) {}
    QuietScope(const char* where, PyObject* dict) : where_(where) { watch(dict); }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
    ~QuietScope() { check(); }

    void watch(PyObject* dict) { dicts_.emplace_back(dict); }
    void check() const noexcept {
        for (const DictSnapshot& snapshot : dicts_) snapshot.check(where_);
    }

private:
    const char* where_;
    std::vector<DictSnapshot> dicts_;
};

#else

class QuietScope {
public:
    explicit constexpr QuietScope(const char*) noexcept {}
    constexpr QuietScope(const char*, PyObject*) noexcept {}
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

    void watch(PyObject*) noexcept {}
    void check() const noexcept {}
};

#endif

}  // namespace bitloom::py
