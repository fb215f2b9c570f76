/*
 * Reads the fields of recipe items, which are dicts looked up in their own storage with
 * PyDict_GetItemRef, using key strings interned once by init_recipe_keys. Every reader returns
 * false with a Python exception set. A missing required key becomes a KeyError naming the key,
 * while a failed lookup keeps the exception the lookup raised. The typed readers chain lookup and
 * conversion, so a conversion runs only on a value that was found. Until init_recipe_keys
 * succeeds, recipe_keys returns null keys.
 */
#include "python/recipe.hpp"

#include <string>

#include "codec/error.hpp"
#include "python/errors.hpp"
#include "python/kinds.hpp"

namespace bitloom::py {
namespace {
RecipeKeys g_keys{};  // interned, never released
}  // namespace

bool init_recipe_keys() {
    // The name slot doubles as the done flag: g_keys is assigned only after all seven strings
    // exist, so a repeated call returns at once.
    if (g_keys.name != nullptr) return true;
    // Filled in a local copy, so a failure partway leaves g_keys null and a later call starts
    // over.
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
    g_keys = keys;
    return true;
}

const RecipeKeys& recipe_keys() noexcept { return g_keys; }

bool require_dict(PyObject* item) {
    if (PyDict_Check(item)) [[likely]] return true;
    return raise_cast_error(item, "dict");
}

bool read_required(PyObject* item, PyObject* key, Ref& holder) {
    // Returns 1 with a new reference stored in holder, 0 when the key is absent, and -1 with an
    // error set.
    const int found = PyDict_GetItemRef(item, key, holder.out());
    if (found > 0) [[likely]] return true;
    // Only absence raises here; a negative result keeps the exception the lookup already set.
    if (found == 0) {
        raise(codec::key_error(std::string("Recipe missing required field: '") +
                               PyUnicode_AsUTF8(key) + "'"));
    }
    return false;
}

bool read_text(PyObject* item, PyObject* key, Ref& holder, codec::TextView& out) {
    // to_text runs only on a found value, and the view it fills borrows from holder.
    return read_required(item, key, holder) && to_text(holder.get(), out);
}

bool read_u32(PyObject* item, PyObject* key, std::uint32_t& out) {
    Ref holder;
    return read_required(item, key, holder) && to_u32(holder.get(), out);
}

bool read_bool(PyObject* item, PyObject* key, bool& out) {
    Ref holder;
    return read_required(item, key, holder) && to_bool(holder.get(), out);
}

bool read_optional_u64(PyObject* item, PyObject* key, std::optional<std::uint64_t>& out) {
    Ref holder;
    const int found = PyDict_GetItemRef(item, key, holder.out());
    if (found < 0) return false;
    // Absence is not an error for an optional key: out is emptied and reading succeeds.
    if (found == 0) {
        out.reset();
        return true;
    }
    std::uint64_t value;
    if (!to_u64(holder.get(), value)) return false;
    out = value;
    return true;
}

}  // namespace bitloom::py
