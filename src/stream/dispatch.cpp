#include "stream/dispatch.hpp"

#include <algorithm>

namespace bitloom::stream {

namespace {

bool meets(const std::uint8_t* packet, const Condition& c) noexcept {
    const std::uint64_t value = read_big_endian(packet, c.offset_bits, c.bits);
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

// The packet's type, or -1 with `misfit` set to the first type whose conditions it meets.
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

}  // namespace

Streamed frame_types(const std::uint8_t* data, std::uint64_t size, const Framing& f,
                     const std::vector<TypeTest>& types, SequenceCounts* counts) {
    Streamed out;
    out.offsets.resize(types.size());
    Frames& frames = out.frames;
    frames.reserve(size, f);
    reserve_huge(out.chosen, frames.offsets.capacity());
    reserve_huge(out.misfit, frames.offsets.capacity());
    std::vector<std::uint64_t> counts_of(types.size());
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
        const std::int32_t type = classify(packet, bytes, types, misfit);
        if (type >= 0) ++counts_of[static_cast<std::size_t>(type)];
        out.chosen.push_back(type);
        out.misfit.push_back(misfit);
        frames.offsets.push_back(offset);
        frames.sizes.push_back(bytes);
        frames.heads.push_back(first);
    });
    // Each type's offsets, in vectors of their exact sizes, from a walk over the types found.
    for (std::size_t k = 0; k < types.size(); ++k) reserve_huge(out.offsets[k], counts_of[k]);
    for (std::size_t i = 0; i < out.chosen.size(); ++i) {
        if (out.chosen[i] >= 0) out.offsets[static_cast<std::size_t>(out.chosen[i])].push_back(frames.offsets[i]);
    }
    return out;
}

}  // namespace bitloom::stream
