// The dispatch object of the text codecs: the vector routines of one instruction set, as
// function pointers. There is one implementation object per instruction set (x86/sse2.cpp,
// x86/ssse3.cpp, x86/avx2.cpp; a portable one elsewhere), and kernels.cpp states what each
// needs of the CPU and chooses one when the module loads.
//
// Most entries are block routines: they convert a prefix of their input, in the blocks their
// instructions take, and return how much they did (0 when the set has nothing faster than the
// scalar code); the form's scalar code in utf8.cpp, utf16.cpp or utf32.cpp does the rest.
// Entries indexed [2] are per byte order of the bytes: [0] big-endian, [1] little-endian.
// Every routine gives the same results as the scalar code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/text/text.hpp"

namespace bitloom::codec {

struct TextKernels {
    const char* name;  // of the instruction set: "sse2", "ssse3", "avx2" (or "portable")

    // -- encoding
    // Whether utf8_from_u16/u32 do anything (see utf8_in_blocks).
    bool utf8_blocks;
    // UTF-8 of two- and four-byte text into room for utf8_size_bound(); `out` moves past the
    // bytes; `surrogates` becomes nonzero when the blocks held one.
    std::size_t (*utf8_from_u16)(const std::uint16_t* s, std::size_t n, std::uint8_t*& out,
                                 std::uint32_t& surrogates) noexcept;
    std::size_t (*utf8_from_u32)(const std::uint32_t* s, std::size_t n, std::uint8_t*& out,
                                 std::uint32_t& surrogates) noexcept;
    // The code points above U+FFFF among the first code points (returned) of four-byte text,
    // added to `astral`; with `check`, `surrogates` becomes nonzero at a surrogate.
    std::size_t (*count_astral)(const std::uint32_t* s, std::size_t n, bool check,
                                std::size_t& astral, std::uint32_t& surrogates) noexcept;
    // UTF-16 of four-byte text; `out` moves past the units.
    std::size_t (*utf16_from_u32[2])(const std::uint32_t* s, std::size_t n,
                                     std::uint8_t*& out) noexcept;
    // UTF-32 of four-byte text; `surrogates` becomes nonzero when the blocks held one.
    std::size_t (*utf32_from_u32[2])(const std::uint32_t* s, std::size_t n, std::uint8_t* out,
                                     std::uint32_t& surrogates) noexcept;

    // -- decoding
    // Validates and measures UTF-8 whole: true and `out` filled when well-formed, false when
    // not or when the set has no such routine (the scalar scan then decides and finds where).
    bool (*scan_utf8)(const std::uint8_t* s, std::size_t n, DecodedText& out) noexcept;
    // Well-formed UTF-8 to code points: returns the bytes done (the next ones may be
    // continuations of a code point already written), `out` moves past the code points.
    std::size_t (*utf8_to_u8)(const std::uint8_t* s, std::size_t n, std::uint8_t*& out) noexcept;
    std::size_t (*utf8_to_u16)(const std::uint8_t* s, std::size_t n,
                               std::uint16_t*& out) noexcept;
    std::size_t (*utf8_to_u32)(const std::uint8_t* s, std::size_t n,
                               std::uint32_t*& out) noexcept;
    // The pairing check of UTF-16 units `first` to `units` - 1 (count_pairs of units.hpp),
    // whole: returns the pairs.
    std::size_t (*utf16_pairs[2])(const std::uint8_t* s, std::size_t first, std::size_t units,
                                  std::uint16_t& mismatched) noexcept;
    // Well-formed UTF-16 to four-byte code points: returns the units done, which never end
    // between the halves of a pair; `out` moves past the code points.
    std::size_t (*utf16_to_u32[2])(const std::uint8_t* s, std::size_t units,
                                   std::uint32_t*& out) noexcept;
    // The OR of the units (as the host reads them) and whether any is a surrogate
    // (`unit & mask == tag`, the mask and tag given in the host's reading).
    std::size_t (*utf32_scan)(const std::uint8_t* s, std::size_t units, std::uint32_t mask,
                              std::uint32_t tag, std::uint32_t& any,
                              std::uint32_t& surrogates) noexcept;
    // Units of the opposite byte order to the host's, to code points.
    std::size_t (*utf32_swapped_to_u32)(const std::uint8_t* s, std::size_t units,
                                        std::uint32_t* out) noexcept;
};

// The routines in use. Read once per conversion; a conversion's two steps may use different
// objects (the tests switch between them), which give the same results.
[[nodiscard]] const TextKernels& text_kernels() noexcept;

}  // namespace bitloom::codec
