// The recipe cache of the two packet entries. Callers pass the same recipe list again and again;
// when a call's items are the same dict objects as in a recent call and none of them has
// changed since, the entry runs the form it compiled then instead of reading and checking every
// key again.
//
// What it keeps: for a handful of recipes (kEntries, least recently used first out), the
// addresses of their item dicts, without a reference (an item the caller drops is freed as
// usual), and the compiled form. Changes are seen through a CPython dict watcher on every
// item dict of every entry: any change drops the entries that hold the dict, except that a new
// exact-typed `value` of a packing item only replaces that value; a dict that is about to be
// freed drops them too, before its address can be handed to a new dict. So every address in
// the cache is that of a live, unchanged dict, and a match by address is a match by object.
// That holds only for dicts whose every change the watcher hears: a dict that is an instance's
// attributes, kept in the instance and written there without a dict event, is never cached
// (hears_every_change() in recipe_cache.cpp says how it is told apart).
//
// Only recipes of exact dicts whose keys are exact str and whose values are exact str, int,
// float or bool are compiled: reading them runs no Python code, and nothing but a dict event
// changes them. Everything else goes through the general path, which also answers every call
// in which the compiled form fails in any way, so results, exceptions and their order are the
// general path's own.
//
// The cache assumes the interpreter lock: watcher callbacks and entry calls never interleave
// except where Python code runs, and the compiled forms run none (see run_compiled). A
// free-threaded build keeps it off.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <vector>

#include "codec/format.hpp"
#include "bits/bitfield.hpp"
#include "capi/kinds.hpp"
#include "capi/quiet.hpp"
#include "run/packer.hpp"
#include "run/unpacker.hpp"

namespace bitloom::packet {

using bits::u128;

// A compiled unpacking recipe: its items as fields of the one field program, read as the packet
// functions read them (Field::whole_bytes), run by the one unpack runner.
struct UnpackPlan {
    bits::Program program;  // the fields, placed for `offset_bits`
    std::vector<u128> starts;  // each field's start bit, from the call's offset_bits
    // The items' names, in recipe order: the keys of the runner's template, which owns them.
    std::vector<PyObject*> keys;
    run::Unpacker state;
    // The offset_bits the fields were placed for, and the end of the last field there (bytes);
    // `placed` is false until then.
    bool placed = false;
    std::uint64_t offset_bits = 0;
    u128 end = 0;

    // Forgets the compiled form (see Unpacker::clear for why releasing it runs no Python code).
    void release() noexcept {
        state.clear();
        program.fields.clear();
        starts.clear();
        keys.clear();
        placed = false;
    }
};

// A compiled packing recipe: its items as fields of the one field program, placed as the
// packet functions place them, written by the one pack runner from the items' values.
struct PackPlan {
    bits::Program program;
    // The word plans, the values (borrowed from the item dicts, which hold them for as long as
    // the entry lives: the watcher replaces one here before its dict replaces it there) and
    // the packet made last.
    run::Packer state;

    void release() noexcept {
        state.clear();
        program.fields.clear();
    }
};

enum class Direction : std::uint8_t { Pack, Unpack };

struct CachedRecipe {
    // Seen: watched, not compiled yet (a recipe used only once is never compiled).
    // Refused: not compilable as it is. Compiled: `pack` or `unpack` is its compiled form.
    enum class State : std::uint8_t { Empty, Seen, Refused, Compiled };
    State state = State::Empty;
    Direction direction = Direction::Pack;
    std::uint64_t used = 0;
    std::vector<PyObject*> items;  // borrowed; each one watched
    UnpackPlan unpack;
    PackPlan pack;
};

namespace recipe_cache {

// Most recipes a cache keeps, and most items of a recipe it keeps.
inline constexpr int kEntries = 8;
inline constexpr std::size_t kMaxItems = 256;

// Takes a dict watcher, at module initialisation. When none is free, or the build is
// free-threaded, the cache stays off and every call takes the general path.
void start() noexcept;

// The entry of this recipe for this direction, marked most recently used; nullptr when there
// is none. The pointer is valid until Python code runs or the cache is next changed.
CachedRecipe* find(Direction direction, const py::Recipe& recipe) noexcept;

// Records a recipe that the general path has just read. Met for the first time lately, it is
// only noted; met again, its items become an entry in state Seen (evicting the least recently
// used entry when all are taken), which the next call compiles. Does nothing for a recipe that
// cannot be compiled anyway (not all exact dicts, too long, empty) or when the cache is off.
// Never fails.
void remember(Direction direction, const py::Recipe& recipe) noexcept;

// An entry that could not be compiled: its plan is released and it stays Refused until one of
// its dicts changes.
void refuse(CachedRecipe& entry) noexcept;

// Runs the entry's compiled form, compiling it first on its second sighting: `compile(entry)`
// returns false for a recipe it cannot compile, `run()` the result or nullptr when the general
// path must answer. Returns nullptr with no exception set whenever the general path must answer.
//
// No Python code runs in either: the compiled forms keep values borrowed from the item dicts,
// and the entry itself is valid only until Python code runs (which may change a dict, and so
// drop the entry). Checked in the build that checks it (capi/quiet.hpp).
template <class Compile, class Run>
PyObject* run_compiled(CachedRecipe& entry, Compile&& compile, Run&& run) {
    py::QuietScope quiet("a compiled recipe");
    for (PyObject* item : entry.items) quiet.watch(item);
    if (entry.state == CachedRecipe::State::Seen) {
        bool compiled = false;
        try {
            compiled = compile(entry);
        } catch (const std::bad_alloc&) {
        }
        if (!compiled) {
            PyErr_Clear();
            refuse(entry);
            return nullptr;
        }
        entry.state = CachedRecipe::State::Compiled;
    }
    if (entry.state != CachedRecipe::State::Compiled) return nullptr;
    PyObject* result = run();
    if (result == nullptr) PyErr_Clear();
    return result;
}

}  // namespace recipe_cache
}  // namespace bitloom::packet
