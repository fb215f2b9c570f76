#include "packet/recipe_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "packet/item_reader.hpp"
#include "capi/recipe.hpp"

namespace bitloom::packet::recipe_cache {
namespace {

// Which entries hold each watched dict: an open-addressing table from the dict's address to a
// mask of entry numbers, with linear probing and deletion by backward shift. It never holds
// more than kEntries * kMaxItems dicts, so at half that size it never fills. For each entry a
// slot also keeps where the dict stands in that entry's items, so that a new value reaches its
// step without a search; an entry that holds the dict more than once is marked as such.
class Holders {
public:
    static constexpr std::size_t kSlots = 2 * kEntries * kMaxItems;
    static_assert((kSlots & (kSlots - 1)) == 0);
    static_assert(kEntries <= 8, "a mask of one byte");
    static_assert(kMaxItems <= 256, "an item's place in one byte");

    struct Slot {
        PyObject* dict = nullptr;
        std::uint8_t mask = 0;              // the entries holding the dict
        std::uint8_t many = 0;              // the entries holding it more than once
        std::uint8_t place[kEntries] = {};  // its (first) place in each entry's items
    };

    // The slot of `dict`; nullptr when no entry holds it.
    [[nodiscard]] const Slot* of(PyObject* dict) const noexcept {
        for (std::size_t i = home(dict);; i = (i + 1) & (kSlots - 1)) {
            if (slots_[i].dict == dict) return &slots_[i];
            if (slots_[i].dict == nullptr) return nullptr;
        }
    }

    // Adds entry `entry` to the holders of `dict`, found at `place` in the entry's items; true
    // when the dict had no holder before.
    bool add(PyObject* dict, int entry, std::size_t place) noexcept {
        std::size_t i = home(dict);
        while (slots_[i].dict != nullptr && slots_[i].dict != dict) i = (i + 1) & (kSlots - 1);
        Slot& slot = slots_[i];
        const bool first = slot.dict == nullptr;
        const auto bit = static_cast<std::uint8_t>(1u << entry);
        slot.dict = dict;
        if ((slot.mask & bit) != 0) {
            slot.many = static_cast<std::uint8_t>(slot.many | bit);
        } else {
            slot.mask = static_cast<std::uint8_t>(slot.mask | bit);
            slot.place[entry] = static_cast<std::uint8_t>(place);
        }
        return first;
    }

    // Removes entry `entry` from the holders of `dict`; true when that was the last one.
    bool remove(PyObject* dict, int entry) noexcept {
        std::size_t i = home(dict);
        while (slots_[i].dict != dict) {
            if (slots_[i].dict == nullptr) return false;
            i = (i + 1) & (kSlots - 1);
        }
        const auto keep = static_cast<std::uint8_t>(~(1u << entry));
        slots_[i].mask = static_cast<std::uint8_t>(slots_[i].mask & keep);
        slots_[i].many = static_cast<std::uint8_t>(slots_[i].many & keep);
        if (slots_[i].mask != 0) return false;
        erase(i);
        return true;
    }

private:

    static std::size_t home(PyObject* dict) noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(dict);
        return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ULL >> 40) &
               (kSlots - 1);
    }

    // Empties slot i, moving back every later slot of the run that would otherwise be cut off
    // from its home slot.
    void erase(std::size_t i) noexcept {
        for (std::size_t j = (i + 1) & (kSlots - 1); slots_[j].dict != nullptr;
             j = (j + 1) & (kSlots - 1)) {
            const std::size_t k = home(slots_[j].dict);
            // Slot j may move to i when its home k does not lie cyclically in (i, j].
            const bool stays = i < j ? (k > i && k <= j) : (k > i || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
    }

    Slot slots_[kSlots];
};

// Recipes met once lately, as fingerprints of their direction and item addresses: a recipe is
// watched only when it is met a second time, so that a caller who builds a new recipe for every
// call pays for a fingerprint, not for watching dicts that will never be met again. A
// fingerprint says nothing for sure (an address may have been freed and reused since): a false
// match only makes an entry that is never used.
constexpr int kMet = 2 * kEntries;

struct Cache {
    int watcher = -1;  // -1: the cache is off
    std::uint64_t clock = 0;
    CachedRecipe entries[kEntries];
    Holders holders;
    std::uint64_t met[kMet] = {};
    unsigned next_met = 0;
};

// Built in static storage on first use and never destroyed: its plans hold Python objects,
// which must not be released after the interpreter has gone, when static destructors run.
Cache& cache() noexcept {
    alignas(Cache) static unsigned char storage[sizeof(Cache)];
    static Cache* const instance = new (storage) Cache;
    return *instance;
}

bool is_value_key(PyObject* key) noexcept {
    PyObject* ours = py::recipe_keys().value;
    if (key == ours) return true;
    // An exact str matches the item's `value` key by its text; any other key object may have
    // matched it by its own __eq__, which says nothing about which key it was.
    return PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == 5 &&
           PyUnicode_IS_ASCII(key) && std::memcmp(PyUnicode_DATA(key), "value", 5) == 0;
}

void unwatch(Cache& c, PyObject* dict) noexcept {
    // Fails only for a watcher id or a dict that is not valid, which cannot happen here.
    if (PyDict_Unwatch(c.watcher, dict) < 0) PyErr_WriteUnraisable(dict);
}

// Empties entry n: its dicts no longer count it among their holders, and a dict that no entry
// holds any more is no longer watched (except `dying`, which is being freed). Releasing the
// plan frees only a dict of exact str keys and exact int, float and str values, whose
// deallocation runs no Python code and fires no dict event (the values dict is not watched).
void drop(Cache& c, int n, PyObject* dying) noexcept {
    CachedRecipe& entry = c.entries[n];
    for (PyObject* dict : entry.items) {
        if (c.holders.remove(dict, n) && dict != dying) unwatch(c, dict);
    }
    entry.items.clear();
    entry.state = CachedRecipe::State::Empty;
    entry.unpack.release();
    entry.pack.release();
}

// A packing entry's item took a new value of a plain type: the steps of that item use it from
// now on, converting it afresh. Only the pointer is kept: the dict holds the value from the
// moment the event returns until its next event.
void replace_value(CachedRecipe& entry, const Holders::Slot& slot, int n,
                   PyObject* value) noexcept {
    if (entry.state != CachedRecipe::State::Compiled) return;
    auto replace = [&](std::size_t i) { entry.pack.state.set_value(i, value); };
    if ((slot.many >> n & 1) == 0) {
        replace(slot.place[n]);
        return;
    }
    const std::size_t count = entry.items.size();
    for (std::size_t i = slot.place[n]; i < count; ++i) {
        if (entry.items[i] == slot.dict) replace(i);
    }
}

// Runs before the dict changes (or is freed). Must not raise, and must leave an exception that
// is already set as it is: whatever it calls that can fail (only PyDict_Unwatch, which does not)
// reports as unraisable with the pending exception put aside.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                  PyObject* new_value) noexcept {
    Cache& c = cache();
    const Holders::Slot* slot = c.holders.of(dict);
    if (slot == nullptr) return 0;
    const bool value_only = event == PyDict_EVENT_MODIFIED && key != nullptr &&
                            new_value != nullptr && is_value_key(key) && plain_value(new_value);
    std::uint8_t dropped = 0;
    for (unsigned holders = slot->mask; holders != 0; holders &= holders - 1) {
        const int n = std::countr_zero(holders);
        CachedRecipe& entry = c.entries[n];
        if (value_only && entry.direction == Direction::Pack &&
            entry.state != CachedRecipe::State::Refused) {
            replace_value(entry, *slot, n, new_value);  // calls nothing that can raise
        } else {
            dropped = static_cast<std::uint8_t>(dropped | 1u << n);
        }
    }
    if (dropped == 0) return 0;
    PyObject* pending = PyErr_GetRaisedException();
    for (int n = 0; n < kEntries; ++n) {
        if ((dropped >> n & 1) != 0) drop(c, n, event == PyDict_EVENT_DEALLOCATED ? dict : nullptr);
    }
    PyErr_SetRaisedException(pending);
    return 0;
}

// 0 for a recipe that is not all exact dicts, which is never compiled.
std::uint64_t fingerprint(Direction direction, const py::Recipe& recipe) noexcept {
    std::uint64_t print = static_cast<std::uint64_t>(direction) + 1;
    for (PyObject* item : recipe) {
        if (!PyDict_CheckExact(item)) return 0;
        print = (print ^ reinterpret_cast<std::uintptr_t>(item)) * 0x9E3779B97F4A7C15ULL;
    }
    return print | 1;  // never 0, which marks an empty slot
}

// Whether the recipe was met once lately (and is then forgotten there); if not, it is noted.
bool met_before(Cache& c, std::uint64_t print) noexcept {
    for (std::uint64_t& slot : c.met) {
        if (slot == print) {
            slot = 0;
            return true;
        }
    }
    c.met[c.next_met++ % kMet] = print;
    return false;
}

// Collects what a traversal reaches.
int note_reached(PyObject* object, void* reached) {
    static_cast<std::vector<PyObject*>*>(reached)->push_back(object);
    return 0;
}

// Whether the watcher hears every change of `dict`, so that it may be cached.
//
// A dict hears of every change made through the dict API. But CPython 3.13 keeps the
// attributes of most instances in the instance itself, and vars(obj) (obj.__dict__) is then an
// exact dict that reads and writes that storage: an attribute store (`obj.bits = 16`) writes
// it directly, with no dict event, and frees the value it replaces. Such a dict does not own
// its values, and its traversal (the tp_traverse the garbage collector counts references with)
// reaches none of them, since the instance's own traversal does. So a dict is cached only when
// its traversal reaches every one of its values: it holds them itself, and every change of them
// goes through it. That stays true for the dict's life: a dict that holds its own values never
// comes to share an instance's storage (an attribute dict that stops sharing it, because a key
// that is not a str went in or it grew too large, holds its values from then on; an instance
// given a new __dict__ writes into that dict). An empty dict shows nothing, and is not cached.
//
// Only public API: the type's traverse slot and PyDict_Next. Nothing of this runs Python code.
bool hears_every_change(PyObject* dict) noexcept {
    if (PyDict_GET_SIZE(dict) == 0) return false;
    try {
        std::vector<PyObject*> reached;
        reached.reserve(static_cast<std::size_t>(2 * PyDict_GET_SIZE(dict)));
        if (Py_TYPE(dict)->tp_traverse(dict, note_reached, &reached) != 0) return false;
        std::sort(reached.begin(), reached.end());
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!std::binary_search(reached.begin(), reached.end(), value)) return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool same_items(const CachedRecipe& entry, const py::Recipe& recipe) noexcept {
    const auto count = static_cast<std::size_t>(recipe.size());
    return entry.items.size() == count && entry.items[0] == recipe[0] &&
           std::memcmp(entry.items.data(), recipe.begin(), count * sizeof(PyObject*)) == 0;
}

}  // namespace

void start() noexcept {
#ifndef Py_GIL_DISABLED
    Cache& c = cache();
    if (c.watcher >= 0) return;
    const int watcher = PyDict_AddWatcher(on_dict_event);
    if (watcher < 0) {
        PyErr_Clear();  // every watcher id of the interpreter is taken: no cache
        return;
    }
    c.watcher = watcher;
#endif
}

CachedRecipe* find(Direction direction, const py::Recipe& recipe) noexcept {
    Cache& c = cache();
    if (c.watcher < 0 || recipe.size() == 0) return nullptr;
    for (CachedRecipe& entry : c.entries) {
        if (entry.state != CachedRecipe::State::Empty && entry.direction == direction &&
            same_items(entry, recipe)) {
            entry.used = ++c.clock;
            return &entry;
        }
    }
    return nullptr;
}

void remember(Direction direction, const py::Recipe& recipe) noexcept {
    Cache& c = cache();
    const auto count = static_cast<std::size_t>(recipe.size());
    if (c.watcher < 0 || count == 0 || count > kMaxItems) return;
    const std::uint64_t print = fingerprint(direction, recipe);
    if (print == 0 || find(direction, recipe) != nullptr || !met_before(c, print)) return;
    // The rule of the cache: it keeps only dicts whose every change the watcher hears. A recipe
    // with any other item (an instance's attributes, read and written in the instance) is
    // never kept; every call reads it afresh. The list itself is not watched and need not be:
    // find() compares the call's items with the entry's, by address, on every call.
    for (PyObject* item : recipe) {
        if (!hears_every_change(item)) return;
    }
    int victim = 0;
    for (int n = 0; n < kEntries; ++n) {
        if (c.entries[n].state == CachedRecipe::State::Empty) {
            victim = n;
            break;
        }
        if (c.entries[n].used < c.entries[victim].used) victim = n;
    }
    drop(c, victim, nullptr);
    CachedRecipe& entry = c.entries[victim];
    try {
        entry.items.assign(recipe.begin(), recipe.end());
    } catch (const std::bad_alloc&) {
        return;  // the entry stays empty
    }
    for (std::size_t place = 0; place < count; ++place) {
        PyObject* dict = entry.items[place];
        if (c.holders.add(dict, victim, place) && PyDict_Watch(c.watcher, dict) < 0) {
            // Fails only for a watcher id or an object that is not valid; an entry whose
            // dicts are not all watched must not stay.
            PyErr_Clear();
            drop(c, victim, nullptr);
            return;
        }
    }
    entry.direction = direction;
    entry.state = CachedRecipe::State::Seen;
    entry.used = ++c.clock;
}

void refuse(CachedRecipe& entry) noexcept {
    entry.state = CachedRecipe::State::Refused;
    entry.unpack.release();
    entry.pack.release();
}

}  // namespace bitloom::packet::recipe_cache
