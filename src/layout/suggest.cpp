/*
 * Scores how far apart two strings are with edit_distance and maps a lowercased type name from
 * other tools to an encoding name with encoding_for_common_name. The lookup returns a pointer to a
 * string literal in the static table, or null when nothing matches.
 */
#include "layout/suggest.hpp"

#include <algorithm>
#include <vector>

namespace bitloom::layout {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: a swap of two neighbouring characters counts as one edit.
    const std::size_t width = b.size() + 1;
    // Flat row-major table where d[i * width + j] is the distance between the first i characters
    // of a and the first j of b.
    std::vector<std::size_t> d((a.size() + 1) * width);
    // Turning a prefix into the empty string costs one deletion per character, which seeds the
    // first column and row.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i * width] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t best = std::min({d[(i - 1) * width + j] + 1, d[i * width + j - 1] + 1,
                                         d[(i - 1) * width + j - 1] + (a[i - 1] != b[j - 1])});
            // For "ab" against "ba", substitution alone costs 2, while this swap costs d[0] + 1 =
            // 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, d[(i - 2) * width + j - 2] + 1);
            }
            d[i * width + j] = best;
        }
    }
    return d[a.size() * width + b.size()];
}

namespace {

struct CommonName {
    std::string_view name;
    const char* encoding;
};

// Type names of other tools and languages that people write out of habit.
constexpr CommonName kCommonNames[] = {
    {"uint", "unsigned"},     {"u", "unsigned"},           {"uinteger", "unsigned"},
    {"int", "twos_complement"}, {"integer", "twos_complement"}, {"signed", "twos_complement"},
    {"s", "twos_complement"}, {"float", "ieee754"},         {"double", "ieee754_f64"},
    {"real", "ieee754"},      {"f", "ieee754"},             {"half", "ieee754_f16"},
    {"str", "utf8"},          {"string", "utf8"},           {"text", "utf8"},
    {"ascii", "us_ascii"},    {"latin1", "iso_8859_1"},     {"latin-1", "iso_8859_1"},
    {"cp1252", "windows_1252"}, {"bytes", "binary"},        {"raw", "binary"},
    {"bool", "unsigned"},     {"boolean", "unsigned"},      {"flag", "unsigned"},
};

}  // namespace

const char* encoding_for_common_name(std::string_view lowered) noexcept {
    // Trailing widths as in "uint16", "float32", "int8" name the same type.
    std::string_view stem = lowered;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
    for (const CommonName& row : kCommonNames) {
        // The full name is also checked because some table names end in digits: "cp1252" strips to
        // "cp", which has no row.
        if (row.name == stem || row.name == lowered) return row.encoding;
    }
    return nullptr;
}

}  // namespace bitloom::layout
