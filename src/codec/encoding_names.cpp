/*
 * Derives, on first use, two name lists from both directions' spelling tables, one spelling per
 * selection: layout encodings and fixed-width float formats. Each public function keeps its list
 * in a function-local static, so the derivation runs once and every later call returns the same
 * vector.
 */
#include "codec/encoding_names.hpp"

#include "codec/pack_encodings.hpp"
#include "codec/unpack_encodings.hpp"

namespace bitloom::codec {
namespace {

// Two selections match when both name the same float family, or both name the same format; the
// text form counts only for Format::Text.
bool same_selection(const Selection& a, const Selection& b) noexcept {
    if (a.family != b.family) return false;
    if (a.family) return a.float_family == b.float_family;
    return a.format == b.format && (a.format != Format::Text || a.form == b.form);
}

// The first unpacking spelling of a selection that the packing names spell alike, or an empty
// view when there is none.
std::string_view shared_spelling(const Selection& selection) noexcept {
    // Scanning in unpacking order makes the earliest unpacking spelling that the packing lookup
    // also accepts the one chosen.
    for (const Spelling<Decoding>& spelling : unpack_spellings()) {
        if (same_selection(spelling.value, selection) &&
            find_pack_encoding_ascii(spelling.name.data(), spelling.name.size()) != nullptr) {
            return spelling.name;
        }
    }
    return {};
}

template <class Spellings>
bool listed(const Spellings& spellings, const Selection& selection) noexcept {
    for (const auto& spelling : spellings) {
        if (same_selection(spelling.value, selection)) return true;
    }
    return false;
}

std::vector<std::string_view> derive_layout_names() {
    std::vector<std::string_view> names;
    const auto& pack = detail::kPackSpellings;
    // Only the first packing row of each selection is kept, found by comparing against every
    // earlier row; its name gives way to the shared spelling when one exists.
    for (std::size_t i = 0; i < pack.size(); ++i) {
        const Selection& selection = pack[i].value;
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = same_selection(pack[j].value, selection);
        if (seen) continue;
        const std::string_view shared = shared_spelling(selection);
        names.push_back(shared.empty() ? pack[i].name : shared);
    }
    const auto unpack = unpack_spellings();
    for (std::size_t i = 0; i < unpack.size(); ++i) {
        const Selection& selection = unpack[i].value;
        // Selections the packing names already cover, and formats bitloom reserves, are skipped.
        if (listed(pack, selection) || format_row(selection.format).reserved) continue;
        if (i > 0 && same_selection(unpack[i - 1].value, selection)) continue;  // a later spelling
        names.push_back(unpack[i].name);
    }
    return names;
}

std::vector<std::string_view> derive_float_names() {
    std::vector<std::string_view> names;
    const auto unpack = unpack_spellings();
    for (std::size_t i = 0; i < unpack.size(); ++i) {
        const Selection& selection = unpack[i].value;
        if (format_row(selection.format).kind != ValueKind::Float) continue;
        // Only the preceding row is compared, so repeated spellings of a selection are dropped
        // only where they stand next to each other.
        if (i > 0 && same_selection(unpack[i - 1].value, selection)) continue;
        names.push_back(unpack[i].name);
    }
    return names;
}

}  // namespace

const std::vector<std::string_view>& layout_encoding_names() {
    static const std::vector<std::string_view> names = derive_layout_names();
    return names;
}

const std::vector<std::string_view>& float_format_names() {
    static const std::vector<std::string_view> names = derive_float_names();
    return names;
}

}  // namespace bitloom::codec
