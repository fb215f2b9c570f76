/*
 * Walks each framed packet through a plan of steps, recording where its items start and how large
 * they are, then copies the gathered items' bytes. In the first pass, Run steps fix a run's start
 * and move the cursor, Read steps fill slots, Gate steps combine conditions on slots, and Item
 * steps size an item and move the cursor past it. A packet stops at its first fault, which is
 * listed with its step and a value. The second pass appends each faultless packet's binary and
 * text items, text as UTF-8, to one byte vector per item, with offsets between values.
 */
#include "stream/variable.hpp"

#include <cstring>
#include <limits>

#include "bits/bitfield.hpp"
#include "codec/text/forms.hpp"
#include "codec/text/unicode.hpp"

namespace bitloom::stream {
namespace {

using i128 = __int128;
using bits::read_bits;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Fits a 128-bit size or count into the 64-bit value a fault reports: 2**70 gives kMax.
std::int64_t clamped(i128 value) noexcept {
    return value > kMax ? kMax : value < kMin ? kMin : static_cast<std::int64_t>(value);
}

// An integer field's bits read big-endian, then put in order and sign-extended: its value as
// a signed field, or as an unsigned one its exact bits (which value() clamps).
std::uint64_t read_raw(const std::uint8_t* packet, std::uint64_t bytes, std::uint64_t bit, const Step& s) noexcept {
    std::uint64_t raw = read_bits(packet, bytes, bit, s.width);
    if (s.little) {
        // The swap puts the field's bytes at the top of the word, and the shift brings them back
        // down. Example: a 16-bit 0x1234 swaps to 0x3412000000000000, and shifting by 48 leaves
        // 0x3412.
        raw = __builtin_bswap64(raw) >> (64 - s.width);
    }
    if (s.is_signed && s.width < 64 && (raw >> (s.width - 1)) & 1) {
        // Fills every bit above the field with its sign bit. Example: 12 bits of 0xFFF become all
        // ones, which is -1 as a signed value.
        raw |= ~std::uint64_t{0} << s.width;
    }
    return raw;
}

// A field's value as a size or count takes it: an unsigned one above 2**63 - 1 clamped to it.
std::int64_t value(std::uint64_t raw, const Step& s) noexcept {
    return s.is_signed ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw > kMax ? kMax : raw);
}

// A code unit of `unit` bytes at `bit`, in the order the step reads units.
std::uint64_t read_unit(const std::uint8_t* packet, std::uint64_t bytes, std::uint64_t bit,
                        std::uint32_t unit, bool little) noexcept {
    const std::uint64_t raw = read_bits(packet, bytes, bit, unit * 8);
    // A one-byte unit has no byte order, so only wider units are swapped.
    return little && unit > 1 ? __builtin_bswap64(raw) >> (64 - unit * 8) : raw;
}

struct Found {
    Fault fault = Fault::None;
    std::int64_t value = 0;
};

// Finds the terminating unit from `cursor` on, before `limit`: the text's size in bits, or a
// fault.
Found terminated(const std::uint8_t* packet, std::uint64_t bytes, std::uint64_t cursor,
                 std::uint64_t limit, const Step& s) noexcept {
    const std::uint64_t unit_bits = std::uint64_t{s.unit_bytes} * 8;
    // Byte-aligned single-byte units are searched with memchr over the whole bytes before limit.
    // Example: cursor 16 and limit 80 search bytes 2 to 9. The result is the text's size in bits
    // from the cursor.
    if (s.unit_bytes == 1 && cursor % 8 == 0) {
        const std::uint64_t first = cursor / 8;
        // When limit lies at or before the cursor's byte, nothing is searched and there is no
        // terminator.
        const std::uint64_t span = limit / 8 > first ? limit / 8 - first : 0;
        const void* hit = span ? std::memchr(packet + first, static_cast<int>(s.terminator), span) : nullptr;
        if (hit == nullptr) return {Fault::NoTerminator, 0};
        return {Fault::None, static_cast<std::int64_t>(
                                 8 * (static_cast<const std::uint8_t*>(hit) - (packet + first)))};
    }
    // The first test keeps limit - unit_bits from wrapping, and the last unit tried must end by
    // limit. Example: with 16-bit units, cursor 3 and limit 40, only bits 3 and 19 are tried.
    for (std::uint64_t at = cursor; limit >= unit_bits && at <= limit - unit_bits; at += unit_bits) {
        if (read_unit(packet, bytes, at, s.unit_bytes, s.little) == s.terminator) {
            return {Fault::None, static_cast<std::int64_t>(at - cursor)};
        }
    }
    return {Fault::NoTerminator, 0};
}

// The `bits` bits from `bit` on, right-aligned in whole bytes (the bits above them cleared),
// appended to `out`.
void append_bits(const std::uint8_t* packet, std::uint64_t bytes, std::uint64_t bit, std::uint64_t bits,
                 std::vector<std::uint8_t>& out) {
    const std::uint64_t whole = (bits + 7) / 8;
    const std::size_t at = out.size();
    out.resize(at + whole);
    std::uint8_t* to = out.data() + at;
    if (bit % 8 == 0 && bits % 8 == 0) {
        if (whole) std::memcpy(to, packet + bit / 8, whole);
        return;
    }
    // The first output byte takes only the field's top 8 - pad bits, and each later byte takes the
    // 8 bits after those. Example: 12 bits give whole 2 and pad 4, so byte 0 holds bits bit to
    // bit+3 and byte 1 holds bits bit+4 to bit+11.
    const std::uint64_t pad = whole * 8 - bits;
    for (std::uint64_t k = 0; k < whole; ++k) {
        if (k == 0) {
            to[0] = static_cast<std::uint8_t>(read_bits(packet, bytes, bit, static_cast<std::uint32_t>(8 - pad)));
        } else {
            to[k] = static_cast<std::uint8_t>(read_bits(packet, bytes, bit + k * 8 - pad, 8));
        }
    }
}

// Appends the text of `raw` (in the step's form) to `out` in UTF-8; false when it does not
// decode. `points` is scratch space.
bool append_text(const codec::ByteView raw, const Step& s, std::vector<std::uint8_t>& out,
                 std::vector<std::uint32_t>& points) {
    if (codec::ascii_is_own(s.form)) {  // ASCII text is its own UTF-8: copied as it is
        std::uint8_t any = 0;
        // The bytes are ORed together: when no byte has its top bit set, the whole text is ASCII
        // and the decoder is skipped.
        for (std::size_t k = 0; k < raw.size; ++k) any |= raw.data[k];
        if (any < 0x80) {
            out.insert(out.end(), raw.data, raw.data + raw.size);
            return true;
        }
    }
    codec::Result<codec::DecodedText> decoded = codec::decode_form(s.form, raw);
    // A failure reaches walk, which takes the packet's values back out.
    if (!decoded.ok()) return false;
    const codec::DecodedText& text = decoded.value();
    const bool single_byte = text.form == codec::CodeForm::Latin1 || text.form == codec::CodeForm::Windows1252;
    // UTF-8, and single-byte text with no character above 0x7F, are already the UTF-8 wanted.
    if (text.form == codec::CodeForm::Utf8 || (single_byte && text.max_char <= 0x7F)) {
        out.insert(out.end(), text.bytes.data, text.bytes.data + text.bytes.size);
        return true;
    }
    // Any other text is spread into 32-bit code points in the reused scratch space, then encoded
    // as UTF-8 onto the end of out.
    points.resize(text.length);
    codec::write_code_points(text, points.data(), 4);
    const codec::EncodedText encoded = codec::encode_utf8({points.data(), text.length, 4, false});
    const std::size_t at = out.size();
    out.resize(at + encoded.size);
    codec::write_bytes(encoded, out.data() + at);
    return true;
}

}  // namespace

Walk walk(const std::uint8_t* base, std::uint64_t size, const std::uint64_t* offsets,
          const std::uint64_t* sizes, std::uint64_t count, const std::vector<Step>& plan,
          std::uint32_t runs, std::uint32_t items, std::uint32_t slots, std::uint64_t trailer_bits) {
    (void)size;
    Walk w;
    // Every packet's entries are written (those of a packet with a fault may be left at 0).
    w.fault.resize(count);
    // The head run starts every packet: its starts are not kept.
    w.run_start.resize(runs);
    for (std::uint32_t r = 1; r < runs; ++r) w.run_start[r].resize(count);
    w.item_start.resize(items);
    w.item_size.resize(items);
    for (std::uint32_t k = 0; k < items; ++k) {
        w.item_start[k].resize(count);
        w.item_size[k].resize(count);
    }
    // Slots keep their values from one Read to the next, so a Gate or Item uses whatever its slot
    // last held; the plan puts each Read before the steps that use it.
    std::vector<std::int64_t> values(slots, 0);
    std::vector<std::uint64_t> raws(slots, 0);  // the same fields' bits, for unsigned gates
    std::vector<std::uint64_t> starts(runs, 0);
    // The gates met since the last item: every closed group held, and the open one holds.
    bool groups_hold = true;
    bool group_holds = true;

    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* packet = base + offsets[i];
        const std::uint64_t bytes = sizes[i];
        const std::uint64_t packet_bits = bytes * 8;
        // The trailer bits at the packet's end are kept out of every item. A packet too short for
        // them faults before any step runs.
        Fault fault = packet_bits < trailer_bits ? Fault::PastEnd : Fault::None;
        const std::uint64_t limit = fault == Fault::None ? packet_bits - trailer_bits : 0;
        std::uint64_t cursor = 0;
        std::int64_t failed_value = 0;
        std::size_t k = 0;
        for (; k < plan.size() && fault == Fault::None; ++k) {
            const Step& s = plan[k];
            switch (s.kind) {
                case StepKind::Run: {
                    // A run counted from the end starts its bits before the packet's last bit,
                    // trailer included. Example: 32 bits in a 100-byte packet start at bit 768.
                    if (s.from_end && s.bits > packet_bits) {
                        fault = Fault::PastEnd;
                        break;
                    }
                    const std::uint64_t start = s.from_end ? packet_bits - s.bits : cursor;
                    // Two comparisons, so that start + bits cannot overflow; the run must end by
                    // limit.
                    if (!s.from_end && (s.bits > limit || start > limit - s.bits)) {
                        fault = Fault::PastEnd;
                        break;
                    }
                    starts[s.run] = start;
                    // Run 0 is skipped because its start is not kept.
                    if (s.run) w.run_start[s.run][i] = start;
                    cursor = start + s.bits;
                    break;
                }
                case StepKind::Read:
                    // The bound here is the packet's end, not limit, and it is written so that no
                    // sum can overflow.
                    if (starts[s.run] > packet_bits || s.at_bit + s.width > packet_bits - starts[s.run]) {
                        fault = Fault::PastEnd;
                        break;
                    }
                    raws[s.slot] = read_raw(packet, bytes, starts[s.run] + s.at_bit, s);
                    values[s.slot] = value(raws[s.slot], s);
                    break;
                case StepKind::Gate: {
                    if (s.opens_group) {
                        groups_hold = groups_hold && group_holds;
                        group_holds = false;
                    }
                    bool within;
                    if (s.unsigned_compare) {
                        const std::uint64_t v = raws[s.slot];
                        // Compares the field's exact bits, so an unsigned field above 2**63 - 1 is
                        // not taken as its clamped value.
                        within = v >= static_cast<std::uint64_t>(s.low) && v <= static_cast<std::uint64_t>(s.high);
                    } else {
                        const std::int64_t v = values[s.slot];
                        within = v >= s.low && v <= s.high;
                    }
                    // negate flips whether a gate is met.
                    group_holds = group_holds || (within != s.negate);
                    break;
                }
                case StepKind::Item: {
                    std::uint64_t start = cursor;
                    i128 bits = 0;
                    i128 recorded = 0;
                    std::uint64_t after = 0;  // bits consumed after the data (a terminator)
                    switch (s.item_kind) {
                        case ItemKind::Sized:
                            // Computed in 128 bits. Example: scale 8, value 5 and bias 0 give 40
                            // bits.
                            bits = i128{s.scale} * values[s.slot] + s.bias;
                            break;
                        case ItemKind::Rest:
                            bits = limit - cursor;
                            break;
                        case ItemKind::Terminated: {
                            const Found found = terminated(packet, bytes, cursor, limit, s);
                            fault = found.fault;
                            bits = found.value;
                            // The item's size excludes its terminator, but the cursor moves past
                            // it.
                            after = std::uint64_t{s.unit_bytes} * 8;
                            break;
                        }
                        case ItemKind::LengthLed:
                            if (s.length_bits > limit - cursor) {
                                fault = Fault::PastEnd;
                                // The value reported for a prefix that does not fit is its width.
                                failed_value = s.length_bits;
                                break;
                            }
                            // The prefix counts bytes, and the data starts right after the prefix.
                            bits = i128{8} * read_bits(packet, bytes, cursor, s.length_bits);
                            start = cursor + s.length_bits;
                            break;
                        case ItemKind::Counted: {
                            i128 elements = 0;
                            if (s.count_from == CountFrom::Constant) {
                                elements = s.count;
                            } else if (s.count_from == CountFrom::Slot) {
                                elements = i128{s.scale} * values[s.slot] + s.bias;
                            } else if (s.count_from == CountFrom::Gates) {
                                // A gate-counted item has one element when every group holds and
                                // none otherwise, and the gates then begin afresh for the next
                                // such item.
                                elements = groups_hold && group_holds ? 1 : 0;
                                groups_hold = group_holds = true;
                            } else {
                                const std::uint64_t room = limit - cursor;
                                // Fills the rest of the body with whole elements. Example: room
                                // 100 with 16-bit elements is 6 elements with 4 bits left over,
                                // which is a NotWhole fault.
                                elements = room / s.element_bits;
                                if (room % s.element_bits) {
                                    fault = Fault::NotWhole;
                                    failed_value = static_cast<std::int64_t>(room);
                                }
                            }
                            recorded = elements;
                            bits = elements * s.element_bits;
                            if (elements < 0) {
                                fault = Fault::Negative;
                                failed_value = clamped(elements);
                            }
                            break;
                        }
                    }
                    if (fault != Fault::None) break;
                    // item_size is a count of elements for a counted item but a count of bits for
                    // every other item.
                    if (s.item_kind != ItemKind::Counted) recorded = bits;
                    if (bits < 0) {
                        fault = Fault::Negative;
                        failed_value = clamped(bits);
                        break;
                    }
                    // In 128 bits, so a huge size cannot wrap. The data and any terminator must
                    // end by limit.
                    if (bits + after > i128{limit} - start) {
                        fault = Fault::PastEnd;
                        failed_value = clamped(recorded);
                        break;
                    }
                    // Text must be whole code units, so the second pass can split it into bytes
                    // without a remainder.
                    if (s.gather == Gather::Text && bits % (i128{s.unit_bytes} * 8) != 0) {
                        fault = Fault::BadText;
                        failed_value = clamped(bits);
                        break;
                    }
                    w.item_start[s.item][i] = start;
                    w.item_size[s.item][i] = static_cast<std::int64_t>(recorded);
                    cursor = start + static_cast<std::uint64_t>(bits) + after;
                    break;
                }
            }
        }
        if (fault != Fault::None) {
            w.fault[i] = static_cast<std::uint8_t>(fault);
            w.bad.push_back(i);
            // The loop's increment runs once after the faulting step, so that step is k - 1. k
            // stays 0 only for a fault set before the loop, which is reported as step 0.
            w.step.push_back(static_cast<std::int32_t>(k == 0 ? 0 : k - 1));
            w.value.push_back(failed_value);
        } else if ((cursor + 7) / 8 < bytes) {
            w.longer.push_back(i);
            w.used.push_back((cursor + 7) / 8);
        }
    }

    // The binary and text items of the packets without a fault, packet by packet: a text that
    // does not decode takes its packet's values back out of every item.
    w.data.resize(items);
    // Value j of an item lies between offsets j and j + 1 of its data. Items that are not gathered
    // keep empty vectors.
    w.offsets.resize(items);
    std::vector<const Step*> gathered;
    std::vector<std::int32_t> step_of;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        if (plan[k].kind == StepKind::Item && plan[k].gather != Gather::None) {
            gathered.push_back(&plan[k]);
            step_of.push_back(static_cast<std::int32_t>(k));
            w.offsets[plan[k].item].push_back(0);
        }
    }
    if (gathered.empty()) return w;
    // Room for every value up front (text in UTF-8 may need more, and grows then).
    std::uint64_t good = 0;
    for (std::uint64_t i = 0; i < count; ++i) good += w.fault[i] == 0;
    for (std::size_t g = 0; g < gathered.size(); ++g) {
        const Step& s = *gathered[g];
        // A counted item's size is its count, so it is turned into bits by its element size before
        // being rounded up to bytes.
        const std::uint64_t scale = s.item_kind == ItemKind::Counted ? s.element_bits : 1;
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (w.fault[i] == 0) total += (static_cast<std::uint64_t>(w.item_size[s.item][i]) * scale + 7) / 8;
        }
        w.data[s.item].reserve(total);
        w.offsets[s.item].reserve(good + 1);
    }
    std::vector<std::uint32_t> points;
    std::vector<std::uint8_t> raw;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (w.fault[i]) continue;
        const std::uint8_t* packet = base + offsets[i];
        const std::uint64_t bytes = sizes[i];
        for (std::size_t g = 0; g < gathered.size(); ++g) {
            const Step& s = *gathered[g];
            std::vector<std::uint8_t>& out = w.data[s.item];
            const std::uint64_t bit = w.item_start[s.item][i];
            // a counted item's size is its count of elements
            const auto size = static_cast<std::uint64_t>(w.item_size[s.item][i]);
            const std::uint64_t bits = s.item_kind == ItemKind::Counted ? size * s.element_bits : size;
            bool ok = true;
            if (s.gather == Gather::Binary) {
                append_bits(packet, bytes, bit, bits, out);
            } else if (bit % 8 == 0) {
                // The check at the first pass makes bits a whole number of bytes, so the aligned
                // text is read in place.
                ok = append_text({packet + bit / 8, bits / 8}, s, out, points);
            } else {
                raw.clear();
                // Unaligned text is first copied into byte-aligned scratch space.
                append_bits(packet, bytes, bit, bits, raw);
                ok = append_text({raw.data(), raw.size()}, s, out, points);
            }
            if (!ok) {
                // The items gathered earlier for this packet lose their last offset and their
                // bytes back to the one before. The failing item never pushed an offset, so it is
                // only cut back.
                for (std::size_t h = 0; h < g; ++h) {
                    const std::uint32_t item = gathered[h]->item;
                    w.offsets[item].pop_back();
                    w.data[item].resize(static_cast<std::size_t>(w.offsets[item].back()));
                }
                out.resize(static_cast<std::size_t>(w.offsets[s.item].back()));
                w.fault[i] = static_cast<std::uint8_t>(Fault::BadText);
                // These packets are listed after every fault of the first pass.
                w.bad.push_back(i);
                w.step.push_back(step_of[g]);
                w.value.push_back(static_cast<std::int64_t>(bits));
                break;
            }
            // The end offset of this packet's value, and the start of the next.
            w.offsets[s.item].push_back(static_cast<std::int64_t>(out.size()));
        }
    }
    return w;
}

}  // namespace bitloom::stream
