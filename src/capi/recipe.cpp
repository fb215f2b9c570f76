/*
 * Creates the recipe key strings once, interned, and keeps them for the process; recipe_keys
 * returns them, with null members until init_recipe_keys has succeeded.
 */
#include "capi/recipe.hpp"

#include "capi/kinds.hpp"

namespace bitloom::py {
namespace {
RecipeKeys g_keys{};  // interned, never released
}  // namespace

bool init_recipe_keys() {
    if (g_keys.name != nullptr) return true;
    RecipeKeys keys{};
    const std::pair<PyObject**, const char*> names[] = {
        {&keys.name, "name"},         {&keys.value, "value"},
        {&keys.encoding, "encoding"}, {&keys.bits, "bits"},
        {&keys.byte_order, "byte_order"}, {&keys.reverse_bits, "reverse_bits"},
        {&keys.offset_bits, "offset_bits"},
    };
    for (const auto& [slot, text] : names) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) return false;
    }
    // Copied only once all seven exist, so after a failure g_keys.name stays null and a later call
    // starts again.
    g_keys = keys;
    return true;
}

const RecipeKeys& recipe_keys() noexcept { return g_keys; }

bool require_dict(PyObject* item) {
    if (PyDict_Check(item)) [[likely]] return true;
    return raise_cast_error(item, "dict");
}

}  // namespace bitloom::py
