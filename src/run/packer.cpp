/*
 * Prepares the pack runner's per-program state. pack_word decides, field by field, whether a value
 * can be written as one big-endian 64-bit word and records its shift, byte index, mask and range.
 * Packer::start sizes the per-field vectors, decides whether the last record is kept between
 * calls, and fills the word plans. clear resets every member, and start calls it first.
 */
#include "run/packer.hpp"

#include <new>

namespace bitloom::run {

PackWord pack_word(const Program& program, const Field& f) noexcept {
    PackWord word;
    const std::uint64_t offset = f.offset % 8;
    // The 8-byte load and store must stay in the record: a field at bit offset 13 of 20 bits has
    // offset%8 = 5, 5 + 20 = 25 ≤ 64, and byte index 1 needs 1 + 8 ≤ size_bytes.
    if (!program.disjoint || f.order != bits::Order::Big || f.reverse || f.bits == 0 ||
        offset + f.bits > 64 || f.offset / 8 + 8 > program.size_bytes) {
        return word;
    }
    switch (f.codec) {
        case bits::Codec::Unsigned: word.how = Direct::Unsigned; break;
        case bits::Codec::TwosComplement: word.how = Direct::TwosComplement; break;
        case bits::Codec::F16: word.how = Direct::F16; break;
        case bits::Codec::F32: word.how = Direct::F32; break;
        case bits::Codec::F64: word.how = Direct::F64; break;
        default: return word;
    }
    // Same example: 64 - 5 - 20 = 39, so the field's top bit sits 5 bits below the word's top bit.
    word.shift = static_cast<std::uint8_t>(64 - offset - f.bits);
    word.index = f.offset / 8;
    // A shift by 64 is undefined, so a 64-bit field takes the all-ones mask directly.
    word.mask = f.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.bits) - 1;
    word.min = f.imin;
    // A 64-bit umax stored as signed becomes -1; put_word compares it as unsigned again.
    word.max = f.codec == bits::Codec::Unsigned ? static_cast<std::int64_t>(f.umax) : f.imax;
    return word;
}

bool Packer::start(const Program& program) noexcept {
    clear();
    const std::size_t count = program.fields.size();
    // Keeping the last record needs fields that share no bit, a non-empty record, and at most 256
    // bytes.
    reuse = program.disjoint && program.size_bytes != 0 && program.size_bytes <= kKeptBytes;
    try {
        words.resize(count);
        values.assign(count, nullptr);
        written.assign(count, 0);
        if (reuse) last.resize(static_cast<std::size_t>(program.size_bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) words[i] = pack_word(program, program.fields[i]);
    return true;
}

void Packer::clear() noexcept {
    words.clear();
    values.clear();
    written.clear();
    last.clear();
    reuse = false;
    have_last = false;
}

}  // namespace bitloom::run
