// bitloom_layout._native: compiled layouts and the legacy float formats. The Python package
// bitloom_layout re-exports what this module defines and adds what is written in Python.

#include <Python.h>

#include "layout/parts.hpp"
#include "capi/errors.hpp"
#include "capi/recipe.hpp"

namespace bitloom::layout {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;
namespace {

int exec_module(PyObject* module) {
    if (!py::init_recipe_keys()) return -1;
    if (add_float_functions(module) < 0) return -1;
    if (add_layout_type(module) < 0) return -1;
    if (add_column_functions(module) < 0) return -1;
    if (add_stream_functions(module) < 0) return -1;
    if (add_calibrate_functions(module) < 0) return -1;
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "bitloom_layout._native",
    "Compiled layouts and the legacy float formats; use them through bitloom_layout.",
    0,
    nullptr,
    g_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace bitloom::layout

PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&bitloom::layout::g_definition);
}
