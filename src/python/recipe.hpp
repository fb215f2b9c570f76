// Reading recipe items, shared by the packing and unpacking directions. An item is a dict (or a
// dict subclass) read in its own storage: a subclass's __getitem__ or __missing__ is never
// consulted. Every reader returns false with a Python exception set on failure; the packet
// entries re-raise that exception in their own form.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "codec/text.hpp"
#include "python/ref.hpp"

namespace bitloom::py {

// The recipe keys as interned strings, created once per process.
struct RecipeKeys {
    PyObject* name;
    PyObject* value;
    PyObject* encoding;
    PyObject* bits;
    PyObject* byte_order;
    PyObject* reverse_bits;
    PyObject* offset_bits;
};
bool init_recipe_keys();  // at module initialisation
const RecipeKeys& recipe_keys() noexcept;

// TypeError "'<type>' object cannot be cast as 'dict'" unless item is a dict.
bool require_dict(PyObject* item);

// Looks key up; a missing key raises KeyError "Recipe missing required field: '<key>'".
// On success `holder` owns the value for as long as the caller needs it.
bool read_required(PyObject* item, PyObject* key, Ref& holder);

// Required keys converted by their argument kind; conversion failures are raised unprefixed.
// A text view borrows from `holder`, which must outlive the view.
bool read_text(PyObject* item, PyObject* key, Ref& holder, codec::TextView& out);
bool read_u32(PyObject* item, PyObject* key, std::uint32_t& out);
bool read_bool(PyObject* item, PyObject* key, bool& out);
// An absent key leaves `out` empty; a present one (None included) is converted.
bool read_optional_u64(PyObject* item, PyObject* key, std::optional<std::uint64_t>& out);

}  // namespace bitloom::py
