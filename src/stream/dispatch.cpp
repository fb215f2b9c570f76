#include "stream/dispatch.hpp"

#include <algorithm>

namespace bitloom::stream {

namespace {

bool meets_value(std::uint64_t value, const Condition& c) noexcept {
    switch (c.kind) {
        case Condition::Kind::Equal:
            return value == c.low;
        case Condition::Kind::Range:
            return c.low <= value && value <= c.high;
        case Condition::Kind::OneOf:
            return std::binary_search(c.values.begin(), c.values.end(), value);
    }
    return false;
}

bool meets(const std::uint8_t* packet, const Condition& c) noexcept {
    return meets_value(read_big_endian(packet, c.offset_bits, c.bits), c);
}

// The packet's type, or -1 with `misfit` set to the first type whose conditions it meets, by
// testing each type's conditions in turn.
std::int32_t classify(const std::uint8_t* packet, std::uint64_t size, const std::vector<TypeTest>& types,
                      std::int32_t& misfit) noexcept {
    misfit = -1;
    const auto count = static_cast<std::int32_t>(types.size());
    for (std::int32_t k = 0; k < count; ++k) {
        const TypeTest& type = types[static_cast<std::size_t>(k)];
        if (type.never || size < type.extent) continue;
        const bool met = std::all_of(type.conditions.begin(), type.conditions.end(),
                                     [packet](const Condition& c) { return meets(packet, c); });
        if (!met) continue;
        if (type.min_size <= size && size <= type.max_size) return k;
        if (misfit < 0) misfit = k;
    }
    return -1;
}

// Types told apart by tables, for up to 64 types whose conditions are on fields of at most
// kTableBits bits (an APID, a secondary header's type and subtype): each such field has a table
// of the types whose conditions on it each of its values meets, as a bit mask. A packet's
// candidates are the AND of its fields' masks, tried in order for their sizes: a lookup or two
// a packet instead of a test of every type, and no branch that depends on which type came last.
class Classifier {
public:
    static constexpr std::uint32_t kTableBits = 12;

    explicit Classifier(const std::vector<TypeTest>& types) : types_(types) {
        if (types.size() > 64) return;
        for (const TypeTest& type : types) {
            for (const Condition& c : type.conditions) {
                if (c.bits > kTableBits) return;
            }
        }
        tabled_ = true;
        for (std::size_t k = 0; k < types.size(); ++k) {
            if (!types[k].never) open_ |= std::uint64_t{1} << k;
        }
        for (std::size_t k = 0; k < types.size(); ++k) {
            for (const Condition& c : types[k].conditions) table_of(c.offset_bits, c.bits);
        }
        for (Table& table : tables_) {
            const std::uint64_t values = std::uint64_t{1} << table.bits;
            table.masks.assign(values, 0);
            for (std::size_t k = 0; k < types.size(); ++k) {
                const std::uint64_t bit = std::uint64_t{1} << k;
                bool tested = false;
                for (std::uint64_t v = 0; v < values; ++v) {
                    bool met = true;
                    for (const Condition& c : types[k].conditions) {
                        if (c.offset_bits != table.offset_bits || c.bits != table.bits) continue;
                        tested = true;
                        met = met && meets_value(v, c);
                    }
                    if (met) table.masks[v] |= bit;
                }
                if (!tested) table.absent |= bit;
            }
        }
    }

    // `first`: the packet's first 4 bytes as head() reads them, which hold the fields most
    // conditions test (a space packet's APID).
    std::int32_t operator()(const std::uint8_t* packet, std::uint64_t size, std::uint32_t first,
                            std::int32_t& misfit) const noexcept {
        if (!tabled_) return classify(packet, size, types_, misfit);
        misfit = -1;
        std::uint64_t candidates = open_;
        for (const Table& table : tables_) {
            if (size * 8 < table.offset_bits + table.bits) {
                candidates &= table.absent;  // the field is not in the packet
            } else if (table.offset_bits + table.bits <= 32) {
                const auto shift = static_cast<std::uint32_t>(32 - table.offset_bits - table.bits);
                candidates &= table.masks[(first >> shift) & ((std::uint32_t{1} << table.bits) - 1)];
            } else {
                candidates &= table.masks[read_big_endian(packet, table.offset_bits, table.bits)];
            }
        }
        for (; candidates != 0; candidates &= candidates - 1) {
            const auto k = static_cast<std::int32_t>(__builtin_ctzll(candidates));
            const TypeTest& type = types_[static_cast<std::size_t>(k)];
            if (size < type.extent) continue;
            if (type.min_size <= size && size <= type.max_size) return k;
            if (misfit < 0) misfit = k;
        }
        return -1;
    }

private:
    struct Table {
        std::uint64_t offset_bits = 0;
        std::uint32_t bits = 0;
        std::uint64_t absent = 0;  // the types with no condition on the field
        std::vector<std::uint64_t> masks;  // per value, the types whose conditions on it it meets
    };

    void table_of(std::uint64_t offset_bits, std::uint32_t bits) {
        for (const Table& table : tables_) {
            if (table.offset_bits == offset_bits && table.bits == bits) return;
        }
        tables_.push_back({offset_bits, bits, 0, {}});
    }

    const std::vector<TypeTest>& types_;
    bool tabled_ = false;
    std::uint64_t open_ = 0;  // the types no condition rules out for good
    std::vector<Table> tables_;
};

}  // namespace

Streamed frame_types(const std::uint8_t* data, std::uint64_t size, const Framing& f,
                     const std::vector<TypeTest>& types, SequenceCounts* counts, bool collect,
                     BlockDecoder* decode) {
    Streamed out;
    out.offsets.resize(types.size());
    const Classifier classifier(types);
    Frames& frames = out.frames;
    std::vector<std::uint64_t>& counts_of = out.counts;
    counts_of.resize(types.size());
    std::uint64_t block = 0;        // the packets added to the decoder since it last decoded
    std::uint64_t block_start = 0;  // where the first of them lies
    frames.tail = walk(data, size, f, [&](std::uint64_t offset, const std::uint8_t* packet, std::uint64_t bytes) {
        const std::uint32_t first = head(packet, bytes);
        if (counts != nullptr) {
            const std::uint32_t apid = (first >> 16) & 0x7FF;
            const auto sequence = static_cast<std::int32_t>(first & 0x3FFF);
            std::int32_t& last = (*counts)[apid];
            if (last >= 0 && sequence != ((last + 1) & 0x3FFF)) {
                out.gap_packets.push_back(frames.offsets.size());
                out.gap_expected.push_back(static_cast<std::uint16_t>((last + 1) & 0x3FFF));
            }
            last = sequence;
        }
        std::int32_t misfit;
        const std::int32_t type = classifier(packet, bytes, first, misfit);
        if (type >= 0) ++counts_of[static_cast<std::size_t>(type)];
        push_huge(out.chosen, type);
        if (type < 0) {
            push_huge(out.unmatched, frames.offsets.size());
            push_huge(out.misfit, misfit);
        }
        frames.add(offset, bytes, first);
        if (frames.offsets.size() == kEstimateAfter) {
            const std::uint64_t room = frames.expect(offset + bytes + f.suffix, size);
            reserve_huge(out.chosen, room);
        }
        if (decode != nullptr) {
            decode->add(type, offset);
            if (++block == kDecodeBlockPackets || offset + bytes - block_start >= kDecodeBlockBytes) {
                decode->decode(offset + bytes + f.suffix);
                block = 0;
                block_start = offset + bytes;
            }
        }
    });
    if (decode != nullptr) {
        decode->decode(size);
        decode->finish();
    }
    if (!collect) return out;
    // Each type's offsets, in vectors of their exact sizes, from a walk over the types found.
    for (std::size_t k = 0; k < types.size(); ++k) reserve_huge(out.offsets[k], counts_of[k]);
    for (std::size_t i = 0; i < out.chosen.size(); ++i) {
        if (out.chosen[i] >= 0) out.offsets[static_cast<std::size_t>(out.chosen[i])].push_back(frames.offsets[i]);
    }
    return out;
}

}  // namespace bitloom::stream
