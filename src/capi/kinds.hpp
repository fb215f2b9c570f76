// Argument kinds: the fixed set of conversions from Python objects to native values. Function
// arguments and recipe keys are converted by the same routines.
//
// Every converter returns true on success. On failure it returns false with a Python exception
// set whose message names no argument; the binder adds the "argument '...': " prefix to a
// TypeError of a function argument.
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/narrow.hpp"
#include "codec/text/text.hpp"
#include "capi/ref.hpp"

namespace bitloom::py {

using u128 = unsigned __int128;

namespace detail {

// An int (or int subclass) small enough to be stored in a single digit, read directly.
inline bool compact_value(PyObject* obj, long long& out) noexcept {
    if (!PyLong_Check(obj)) return false;
    const auto* number = reinterpret_cast<const PyLongObject*>(obj);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    out = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
}

// The general conversions, for everything that is not a small enough int.
bool to_u32_any(PyObject* obj, std::uint32_t& out);
bool to_i64_any(PyObject* obj, std::int64_t& out);
bool to_u64_any(PyObject* obj, std::uint64_t& out);

}  // namespace detail

// The integer kinds read a small int in place and leave everything else to the general
// conversion, which gives the same result for small ints too.
inline bool to_u32(PyObject* obj, std::uint32_t& out) {
    long long small;
    if (detail::compact_value(obj, small) && small >= 0) [[likely]] {
        out = static_cast<std::uint32_t>(small);  // a single digit holds fewer than 32 bits
        return true;
    }
    return detail::to_u32_any(obj, out);
}
inline bool to_i64(PyObject* obj, std::int64_t& out) {
    long long small;
    if (detail::compact_value(obj, small)) [[likely]] {
        out = small;
        return true;
    }
    return detail::to_i64_any(obj, out);
}
inline bool to_u64(PyObject* obj, std::uint64_t& out) {
    long long small;
    if (detail::compact_value(obj, small) && small >= 0) [[likely]] {
        out = static_cast<std::uint64_t>(small);
        return true;
    }
    return detail::to_u64_any(obj, out);
}
bool to_u128(PyObject* obj, u128& out);
bool to_f64(PyObject* obj, double& out);
bool to_f32(PyObject* obj, float& out);  // round to nearest even; overflows to infinity
bool to_bool(PyObject* obj, bool& out);  // True, False and NumPy bool scalars only
// A str (or subclass) without lone surrogates. The view borrows the str's own storage: keep a
// reference to the str for as long as the view is used.
bool to_text(PyObject* obj, codec::TextView& out);
// The view of a str's own storage, unchecked: it may hold lone surrogates.
[[nodiscard]] codec::TextView storage_of(PyObject* str) noexcept;
// Raises the UnicodeEncodeError of CPython's own UTF-8 encoder for a str that holds a lone
// surrogate, as to_text does; returns false.
[[gnu::cold]] bool raise_lone_surrogate(PyObject* str);
// A str (or subclass) as the object itself, borrowed from the caller, for a routine that refuses
// a lone surrogate with the same UnicodeEncodeError that to_text raises, without a scan of its
// own: CPython's UTF-8 encoder does, and so do the UTF-16 and UTF-32 encoders of text_bridge.
bool to_str_object(PyObject* obj, PyObject*& out);
// A bytes object (or subclass), borrowed the same way.
bool to_bytes(PyObject* obj, codec::ByteView& out);

// Binary64 to binary32 under round to nearest, ties to even (codec/narrow.hpp).
using codec::narrow_to_f32;

// Raises TypeError "'<type>' object cannot be cast as '<expected>'"; returns false.
bool raise_cast_error(PyObject* obj, const char* expected);

// A recipe: every item of a sequence that is not a str, taken in full before any item is
// examined. Holds its own strong references, so Python code run during the call cannot free
// an item from under the reader. A tuple is held as it is; the items of a short list are held
// in the recipe itself, without a list object of their own; anything else is copied to a
// private list.
//
// The items of a short list are first read in place, and taken only by hold(): a call that
// runs no Python code (a recipe kept compiled) need not touch every item. Until hold() nothing
// may run Python code, which could change the list; so the recipe must be the last argument
// converted, and the function must hold it before anything else can run Python code.
class Recipe {
public:
    Recipe() noexcept {}  // held_items_ is filled only as far as held_ says
    Recipe(Recipe&& other) noexcept;
    Recipe& operator=(Recipe&&) = delete;
    ~Recipe();

    [[nodiscard]] Py_ssize_t size() const noexcept { return size_; }
    [[nodiscard]] PyObject* operator[](Py_ssize_t i) const noexcept { return items_[i]; }
    [[nodiscard]] PyObject* const* begin() const noexcept { return items_; }
    [[nodiscard]] PyObject* const* end() const noexcept { return items_ + size_; }

    // Takes a reference to every item of a short list read in place so far.
    void hold() const noexcept {
        if (list_ == nullptr) return;
        for (Py_ssize_t i = 0; i < size_; ++i) held_items_[i] = Py_NewRef(items_[i]);
        held_ = size_;
        items_ = held_items_;
        list_ = nullptr;
    }

    friend bool to_recipe(PyObject* obj, Recipe& out);

private:
    // Lists up to this long are held item by item.
    static constexpr Py_ssize_t kHeld = 32;

    Ref owner_;  // a tuple or a private list, when the items are not held here
    // The items are those of this short list, read in place (borrowed) until hold().
    mutable PyObject* list_ = nullptr;
    mutable PyObject* const* items_ = nullptr;
    Py_ssize_t size_ = 0;
    mutable Py_ssize_t held_ = 0;  // how many of held_items_ this recipe owns
    mutable PyObject* held_items_[kHeld];
};
bool to_recipe(PyObject* obj, Recipe& out);

// The kinds as types, for the function table: a function's parameter types name the kinds of its
// arguments, and each converts to its native value.
template <class Native, bool (*Convert)(PyObject*, Native&)>
struct Kind {
    using native = Native;
    Native value{};
    static bool from(PyObject* obj, Kind& out) { return Convert(obj, out.value); }
    operator const Native&() const noexcept { return value; }
};

using U32 = Kind<std::uint32_t, to_u32>;
using I64 = Kind<std::int64_t, to_i64>;
using U64 = Kind<std::uint64_t, to_u64>;
using U128 = Kind<u128, to_u128>;
using F64 = Kind<double, to_f64>;
using F32 = Kind<float, to_f32>;
using Bool = Kind<bool, to_bool>;
using Text = Kind<codec::TextView, to_text>;
using StrObject = Kind<PyObject*, to_str_object>;
using Bytes = Kind<codec::ByteView, to_bytes>;
using RecipeArg = Kind<Recipe, to_recipe>;

}  // namespace bitloom::py
