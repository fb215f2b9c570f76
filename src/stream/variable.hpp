// The cursor walk over packets whose fields have sizes that the packet itself gives: a size
// field, the rest of the packet before a fixed trailer, a count of elements, a terminator, a
// length prefix. No Python here: the walk reads plain memory and runs without the interpreter
// lock.
//
// A packet type is described by a plan of steps run in order on each packet, with a bit cursor:
//   Run   a run of fixed-size fields: its first bit is recorded (the cursor, or for the trailer
//         after a "rest" field, `bits` before the packet's end) and the cursor moves past it;
//   Read  an integer field of a run, read into a value slot (a later size or count uses it);
//   Item  a variable-size field: its data's first bit and its size in bits (or its element
//         count) are recorded and the cursor moves past it;
//   Gate  a test of a value slot against a range of values, for the next item that is present
//         only when its conditions hold (an optional field: a count of 0 or 1). The tests of
//         one group are ORed, the groups ANDed.
// Everything before the trailer must end by the trailer's first bit (the packet's end when the
// type has no "rest" field). A packet that breaks a rule gets a Fault and the step it broke;
// the walk goes on with the next packet.
//
// After the walk, the binary and text items of the packets without a fault are gathered into
// one flat buffer per item (binary as its bits right-aligned in whole bytes, text decoded and
// written in UTF-8), with int64 offsets, as Arrow's large binary and string arrays hold them.
// A counted item of whole-byte elements may be gathered as binary too: its elements' bytes, back
// to back, for the caller to read as an array of numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/text/text.hpp"

namespace bitloom::stream {

enum class StepKind : std::uint8_t { Run, Read, Item, Gate };

enum class ItemKind : std::uint8_t {
    Sized,       // scale * value + bias bits, from a value slot
    Rest,        // up to the trailer
    Terminated,  // code units up to a terminating one, which is consumed
    LengthLed,   // led by an unsigned big-endian count of bytes
    Counted,     // elements of a fixed size: a constant count, scale * value + bias, the rest,
                 // or 1 when the gates before it hold and 0 when not
};

enum class CountFrom : std::uint8_t { Constant, Slot, Rest, Gates };

enum class Gather : std::uint8_t { None, Binary, Text };

struct Step {
    StepKind kind = StepKind::Run;
    // Run
    std::uint32_t run = 0;       // its index among the runs
    std::uint64_t bits = 0;      // the run's size (the head run: where the cursor goes after it)
    bool from_end = false;       // the trailer: `bits` before the packet's end
    // Read
    std::uint32_t slot = 0;
    std::uint64_t at_bit = 0;    // from the run's first bit
    std::uint32_t width = 0;     // 1 to 64
    bool is_signed = false;
    bool little = false;         // whole bytes, least significant first
    // Item
    std::uint32_t item = 0;      // its index among the items
    ItemKind item_kind = ItemKind::Sized;
    std::int64_t scale = 1;
    std::int64_t bias = 0;
    std::uint32_t unit_bytes = 1;    // Terminated: the code unit; Text: sizes are whole units
    std::uint64_t terminator = 0;
    std::uint32_t length_bits = 0;   // LengthLed
    std::uint64_t element_bits = 0; // Counted
    CountFrom count_from = CountFrom::Constant;
    std::uint64_t count = 0;         // Counted from a constant
    Gather gather = Gather::None;
    codec::TextForm form = codec::TextForm::Utf8;
    // Gate: the slot's value is tested for low <= value <= high, the result inverted by
    // `negate`; `opens_group` starts a new group of ORed tests. With `unsigned_compare` the
    // field's bits are compared as an unsigned number (low and high as uint64 bits): the whole
    // range of an unsigned 64-bit field, which a value slot holds only up to 2**63 - 1.
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool negate = false;
    bool opens_group = false;
    bool unsigned_compare = false;
};

enum class Fault : std::uint8_t {
    None,
    Negative,      // a size or count below 0
    PastEnd,       // a field running past the packet (or into its trailer)
    NoTerminator,  // no terminating unit before the trailer
    NotWhole,      // the rest of the packet is not whole elements
    BadText,       // text that does not decode, or is not whole code units
};

struct Walk {
    std::vector<std::uint8_t> fault;   // per packet
    // Per packet with a fault: its index, the step that failed and the size or count it got.
    std::vector<std::uint64_t> bad;
    std::vector<std::int32_t> step;
    std::vector<std::int64_t> value;
    // Per packet without a fault whose fields end a byte or more before its end (a type without
    // a "rest" field, which fills a packet to its end): its index and the bytes its fields take.
    std::vector<std::uint64_t> longer;
    std::vector<std::uint64_t> used;
    // Per run after the head, per packet: its first bit (empty for the head, which starts at 0).
    std::vector<std::vector<std::uint64_t>> run_start;
    std::vector<std::vector<std::uint64_t>> item_start;  // per item, per packet: data's first bit
    std::vector<std::vector<std::int64_t>> item_size;    // per item, per packet: bits or elements
    // Per gathered item, over the packets without a fault in order: the bytes and the offsets
    // (one more than the packets) of each packet's value in them.
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::vector<std::int64_t>> offsets;
};

// Walks the packets at `offsets` (each `sizes[i]` bytes, lying whole in the `size` bytes at
// `base`). Throws nothing but std::bad_alloc.
Walk walk(const std::uint8_t* base, std::uint64_t size, const std::uint64_t* offsets,
          const std::uint64_t* sizes, std::uint64_t count, const std::vector<Step>& plan,
          std::uint32_t runs, std::uint32_t items, std::uint32_t slots, std::uint64_t trailer_bits);

}  // namespace bitloom::stream
