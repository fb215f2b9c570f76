/*
 * Dispatches text conversion on a form held as data. decode_form and encode_form pick the codec of
 * a TextForm, and the second step, writing bytes or code points, is chosen by the ByteForm or
 * CodeForm that their results carry. The UTF-16 and UTF-32 forms share write_unicode, which emits
 * the byte order mark and then the units, checking for surrogates when asked. measure_checked and
 * write_bytes_checked work as a pair: the first sizes the output and checks four-byte text bound
 * for UTF-16 while counting, and the second checks during writing only what measuring left
 * unchecked.
 */
#include "codec/text/forms.hpp"

#include "codec/text/single_byte.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec {

Result<DecodedText> decode_form(TextForm form, ByteView bytes) {
    switch (form) {
        case TextForm::Utf8: return decode_utf8(bytes);
        case TextForm::Utf16: return decode_utf16(bytes);
        case TextForm::Utf16Le: return decode_utf16_with_endianness(bytes, true);
        case TextForm::Utf16Be: return decode_utf16_with_endianness(bytes, false);
        case TextForm::Utf32: return decode_utf32(bytes);
        case TextForm::Utf32Le: return decode_utf32_with_endianness(bytes, true);
        case TextForm::Utf32Be: return decode_utf32_with_endianness(bytes, false);
        case TextForm::UsAscii: return decode_us_ascii(bytes);
        case TextForm::Iso8859_1: return latin1_text(bytes);
        case TextForm::Windows1252: return decode_windows_1252(bytes);
    }
    // Reached only for a value outside the enumeration; such a form is read as ISO 8859-1.
    return latin1_text(bytes);
}

Result<EncodedText> encode_form(TextForm form, const TextView& text) {
    switch (form) {
        case TextForm::Utf8: return encode_utf8(text);
        case TextForm::Utf16: return encode_utf16(text);
        case TextForm::Utf16Le: return encode_utf16le(text);
        case TextForm::Utf16Be: return encode_utf16be(text);
        case TextForm::Utf32: return encode_utf32(text);
        case TextForm::Utf32Le: return encode_utf32le(text);
        case TextForm::Utf32Be: return encode_utf32be(text);
        case TextForm::UsAscii: return encode_us_ascii(text);
        case TextForm::Iso8859_1: return encode_iso_8859_1(text);
        case TextForm::Windows1252: return encode_windows_1252(text);
    }
    // Likewise, a value outside the enumeration encodes as UTF-8.
    return encode_utf8(text);
}

namespace {

using text::u8;
using text::u32;

bool is_utf16(ByteForm form) noexcept {
    return form == ByteForm::Utf16Be || form == ByteForm::Utf16Le;
}

// The bytes of UTF-16 and UTF-32 forms, the byte order mark first; returns nonzero when
// `check` found a surrogate.
u32 write_unicode(const EncodedText& e, bool check, u8* o) noexcept {
    // The mark follows the form's byte order: FE FF for big-endian UTF-16, FF FE for
    // little-endian, and U+FEFF stored as four bytes for UTF-32. A form with no case here writes
    // nothing and reports no surrogate.
    switch (e.form) {
        case ByteForm::Utf16Be:
            if (e.bom) *o++ = 0xFE, *o++ = 0xFF;
            return write_utf16_bytes(e.text, false, check, o);
        case ByteForm::Utf16Le:
            if (e.bom) *o++ = 0xFF, *o++ = 0xFE;
            return write_utf16_bytes(e.text, true, check, o);
        case ByteForm::Utf32Be:
            if (e.bom) text::store32<false>(o, 0xFEFF), o += 4;
            return write_utf32_bytes(e.text, false, check, o);
        case ByteForm::Utf32Le:
            if (e.bom) text::store32<true>(o, 0xFEFF), o += 4;
            return write_utf32_bytes(e.text, true, check, o);
        default: return 0;
    }
}

}  // namespace

void write_bytes(const EncodedText& e, u8* o) noexcept {
    switch (e.form) {
        case ByteForm::Utf8: write_utf8_bytes(e.text, o); break;
        case ByteForm::Narrow:
        case ByteForm::Windows1252: write_single_byte_bytes(e, o); break;
        // UTF-16 and UTF-32 are written unchecked here, and the surrogate result is discarded.
        default: write_unicode(e, false, o); break;
    }
}

void write_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept {
    switch (decoded.form) {
        case CodeForm::Latin1:
        case CodeForm::Windows1252: write_single_byte_code_points(decoded, out, kind); break;
        case CodeForm::Utf8: write_utf8_code_points(decoded, out, kind); break;
        case CodeForm::Utf16Be:
        case CodeForm::Utf16Le: write_utf16_code_points(decoded, out, kind); break;
        case CodeForm::Utf32Be:
        case CodeForm::Utf32Le: write_utf32_code_points(decoded, out, kind); break;
    }
}

bool measure_checked(const TextView& text, ByteForm form, bool bom, EncodedText& out) noexcept {
    if (is_utf16(form)) {
        // Counting four-byte text reads every code point: the check comes with it.
        u32 surrogates;
        const std::size_t units = utf16_units(text, true, surrogates);
        if (surrogates != 0) return false;
        // For example, three code points with one above U+FFFF take four units, so with a mark the
        // size is 2 + 8 = 10 bytes.
        out = {text, form, bom, (bom ? 2 : 0) + 2 * units};
    } else {
        // Any other form is sized as UTF-32, four bytes per code point, with no surrogate check at
        // this step.
        out = {text, form, bom, (bom ? 4 : 0) + 4 * text.length};
    }
    return true;
}

bool write_bytes_checked(const EncodedText& encoded, u8* out) noexcept {
    // No surrogate in one-byte text; four-byte text to UTF-16 was checked when measured.
    const bool checked = encoded.text.kind == 1 || (is_utf16(encoded.form) && encoded.text.kind == 4);
    return write_unicode(encoded, !checked, out) == 0;
}

}  // namespace bitloom::codec
