// Suggestions for misspelt names in error messages: the nearest known name by edit distance,
// offered only when it is close enough to be the one meant.
#pragma once

#include <string>
#include <string_view>

namespace bitloom::layout {

// The number of single-character insertions, deletions, substitutions and swaps of neighbours
// from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// " (did you mean 'x'?)" for the known name nearest to `wrong` when it is close (at most a third
// of the longer name's characters differ, and at most three), else "". `known` yields
// string_views; the first of equally near names wins.
template <class Names>
std::string did_you_mean(std::string_view wrong, const Names& known) {
    std::string_view best;
    std::size_t distance = SIZE_MAX;
    for (std::string_view name : known) {
        const std::size_t d = edit_distance(wrong, name);
        if (d < distance) {
            distance = d;
            best = name;
        }
    }
    const std::size_t longer = std::max(wrong.size(), best.size());
    if (best.empty() || distance > 3 || 3 * distance > longer) return {};
    return " (did you mean '" + std::string(best) + "'?)";
}

// The canonical name for a few names that other tools use (uint, float, str, ...), or nullptr.
// (The names to suggest from are codec::layout_encoding_names().)
const char* encoding_for_common_name(std::string_view lowered) noexcept;

}  // namespace bitloom::layout
