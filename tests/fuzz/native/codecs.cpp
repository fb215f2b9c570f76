// A libFuzzer target over the pure core alone (bitloom_pure: no Python): each input is checked
// against deliberately naive reference code written here.
//   first byte 0..127: the rest as UTF-8, decoded by the codec (whichever CPU kernels the
//                      machine has) and by a byte-at-a-time reference decoder;
//   first byte 128..255: integer and BCD round trips at a width taken from the input.
// A disagreement aborts, so the fuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/bcd.hpp"
#include "codec/integer.hpp"
#include "codec/text/unicode.hpp"

namespace {

using namespace bitloom::codec;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "native codec fuzz: %s\n", what);
    std::abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool reference_utf8(const std::uint8_t* p, std::size_t n, std::vector<char32_t>& out) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::size_t extra;
        char32_t c;
        char32_t least;
        if (b < 0x80) { extra = 0; c = b; least = 0; }
        else if ((b & 0xE0) == 0xC0) { extra = 1; c = b & 0x1F; least = 0x80; }
        else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; least = 0x800; }
        else if ((b & 0xF8) == 0xF0) { extra = 3; c = b & 0x07; least = 0x10000; }
        else return false;
        if (i + extra >= n + (extra == 0)) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return false;
            c = c << 6 | (p[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

void check_utf8(const std::uint8_t* data, std::size_t size) {
    std::vector<char32_t> expected;
    const bool valid = reference_utf8(data, size, expected);
    Result<DecodedText> decoded = decode_utf8(ByteView{data, size});
    if (decoded.ok() != valid) fail(valid ? "valid UTF-8 refused" : "invalid UTF-8 accepted");
    if (!valid) return;
    const DecodedText& text = decoded.value();
    if (text.length != expected.size()) fail("UTF-8 length differs");
    std::vector<std::uint32_t> got(text.length + 1);
    write_utf8_code_points(text, got.data(), 4);
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (got[k] != expected[k]) fail("UTF-8 code point differs");
    }
}

void check_integers(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return;
    const std::uint32_t bits = 1 + data[0] % 64;
    std::int64_t value;
    std::memcpy(&value, data + 1, sizeof value);
    const int shift = data[9] % 64;
    value >>= shift;  // small values as often as large ones
    const bool is_signed = data[0] & 0x80;
    if (Result<std::uint64_t> field = encode_twos_complement(value, bits); field.ok()) {
        if (decode_twos_complement(field.value(), bits) != value) fail("two's complement round trip");
    }
    if (bits >= 2) {
        if (Result<std::uint64_t> field = encode_sign_magnitude(value, bits); field.ok()) {
            if (decode_sign_magnitude(field.value(), bits) != value) fail("sign-magnitude round trip");
        }
        if (Result<std::uint64_t> field = encode_ones_complement(value, bits); field.ok()) {
            if (decode_ones_complement(field.value(), bits) != value) fail("ones' complement round trip");
        }
    }
    if (bits >= 4) {
        if (Result<std::uint64_t> field = encode_packed_bcd(value, bits, is_signed); field.ok()) {
            Result<std::int64_t> back = decode_packed_bcd(field.value(), bits, is_signed);
            if (!back.ok() || back.value() != value) fail("packed BCD round trip");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] < 128) {
        check_utf8(data + 1, size - 1);
    } else {
        check_integers(data + 1, size - 1);
    }
    return 0;
}
