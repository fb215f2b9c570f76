#include "capi/dict_entries.hpp"

#include <string>

#include "capi/ref.hpp"

namespace bitloom::py {

namespace dict_layout {
bool g_direct = false;
}  // namespace dict_layout

#if BITLOOM_DICT_ENTRIES_DIRECT
namespace {

enum class Read { Direct, Next, Either };

// Whether `dict` is read as `read` says, and yields the same entries (the same key and value
// objects, in the same order) as PyDict_Next.
bool reads_like_next(PyObject* dict, Read read) {
    const dict_layout::Pair* end;
    const dict_layout::Pair* pair = direct_entries(dict, end);
    if (read != Read::Either && (pair != nullptr) != (read == Read::Direct)) return false;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    bool same = for_each_entry(dict, [&](PyObject* our_key, PyObject* our_value) {
        return PyDict_Next(dict, &position, &key, &value) && our_key == key &&
               our_value == value;
    });
    return same && !PyDict_Next(dict, &position, &key, &value);
}

bool set_str(PyObject* dict, const std::string& text, long number) {
    Ref key(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref value(PyLong_FromLong(number));
    return key && value && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

// Builds the check's dicts and reads them; false with an exception set when building fails.
bool compare_reads(bool& same) {
    // str keys with deleted entries among them, in a table of one-byte indices and in one of
    // two-byte indices; an empty dict; a dict with a key that is not a str; an instance's
    // attributes.
    same = true;
    for (const int size : {6, 300}) {
        Ref dict(PyDict_New());
        if (!dict) return false;
        for (int i = 0; i < size; ++i) {
            if (!set_str(dict.get(), "key" + std::to_string(i), i)) return false;
        }
        for (int i = 1; i < size; i += 3) {
            Ref key(PyUnicode_FromString(("key" + std::to_string(i)).c_str()));
            if (!key || PyDict_DelItem(dict.get(), key.get()) < 0) return false;
        }
        if (!set_str(dict.get(), "key1", -1)) return false;
        same = same && reads_like_next(dict.get(), Read::Direct);
    }
    Ref empty(PyDict_New());
    Ref general(PyDict_New());
    if (!empty || !general || !set_str(general.get(), "name", 1) ||
        PyDict_SetItem(general.get(), Py_None, Py_None) < 0) {
        return false;
    }
    same = same && reads_like_next(empty.get(), Read::Direct) &&
           reads_like_next(general.get(), Read::Next);
    // An instance's attributes, which CPython may keep in a split table.
    Ref type(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "Probe",
                                   reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!type) return false;
    Ref instance(PyObject_CallNoArgs(type.get()));
    if (!instance || PyObject_SetAttrString(instance.get(), "name", Py_None) < 0 ||
        PyObject_SetAttrString(instance.get(), "bits", Py_True) < 0) {
        return false;
    }
    Ref attributes(PyObject_GenericGetDict(instance.get(), nullptr));
    if (!attributes) return false;
    same = same && reads_like_next(attributes.get(), Read::Either);
    return true;
}

}  // namespace
#endif

bool check_dict_layout() {
#if BITLOOM_DICT_ENTRIES_DIRECT
    dict_layout::g_direct = true;  // for the check's own reads
    bool same = false;
    const bool built = compare_reads(same);
    dict_layout::g_direct = built && same;
    return built;
#else
    return true;
#endif
}

}  // namespace bitloom::py
