#pragma once
// Fitting text into a frame: shortening with "…" and wrapping at word boundaries. The
// width of a text comes from the caller, so the rules run without fonts; cuts fall between
// characters, never inside one.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app {

// Laid-out width of a text in points.
using MeasureText = std::function<float(std::string_view)>;

inline constexpr std::string_view kEllipsis = "\u2026";

// Where shortening removes characters: at the end (names, messages) or in the middle (file
// paths, whose end says the most).
enum class Elide { End, Middle };

// The text itself when it fits `max_width`, otherwise as many characters as fit with "…"
// in place of the rest. Spaces next to the "…" are dropped. Text too narrow for even the
// "…" alone gives "…".
std::string fit_text(std::string_view text, float max_width, const MeasureText& measure,
                     Elide where = Elide::End);

// Lines of at most `max_width`, broken at spaces; a word wider than a line is broken between
// characters. When more than `max_lines` lines would be needed the last one ends in "…".
std::vector<std::string> wrap_text(std::string_view text, float max_width,
                                   const MeasureText& measure, std::size_t max_lines);

// A text followed by a link that does not fit on one line: the text broken at a space so
// that the first line is as long as possible and the second still has room for the link.
struct LinkLines {
    std::string first;
    std::string second; // ends where the link begins
};
std::optional<LinkLines> break_before_link(std::string_view text, float max_width, float link_width,
                                           const MeasureText& measure);

} // namespace vxr::app
