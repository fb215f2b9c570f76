// Recipe items, shared by the packing and unpacking directions: the interned key strings and the
// check that an item is a dict. An item is a dict (or a dict subclass) read in its own storage:
// a subclass's __getitem__ or __missing__ is never consulted (packet/item_reader.hpp).
#pragma once

#include <Python.h>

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

}  // namespace bitloom::py
