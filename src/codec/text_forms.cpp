/*
 * Maps a TextForm to its codec: decode_form validates and measures bytes in that form, and
 * encode_form measures text for it, one switch case per form.
 */
#include "codec/text_forms.hpp"

#include "codec/single_byte.hpp"

namespace bitloom::codec {

Result<DecodedText> decode_form(TextForm form, ByteView bytes) {
    switch (form) {
        case TextForm::Utf8: return decode_utf8(bytes);
        // The plain form drops a leading byte order mark and takes its byte order from it; without
        // one it reads big-endian.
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
    // A value outside the listed forms decodes as Latin-1.
    return latin1_text(bytes);
}

Result<EncodedText> encode_form(TextForm form, const TextView& text) {
    switch (form) {
        case TextForm::Utf8: return encode_utf8(text);
        // The plain forms write big-endian after a byte order mark.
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
    // A value outside the listed forms encodes as UTF-8.
    return encode_utf8(text);
}

}  // namespace bitloom::codec
