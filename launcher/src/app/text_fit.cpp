/*
 * Cuts UTF-8 text to widths measured by the caller's function. Shortening and wrapping both look
 * up cut positions in a table of character offsets, so they count in characters and slice in
 * bytes. wrap_text takes lines off the front of the text and leaves the last one to fit_text,
 * which adds the "…" if it is still too wide. break_before_link needs no table, because it cuts
 * only at spaces.
 */
#include "app/text_fit.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace vxr::app {

namespace {

// Byte offsets of every character start, plus the end of the text.
std::vector<std::size_t> character_bounds(std::string_view text) {
    std::vector<std::size_t> bounds;
    std::size_t at = 0;
    while (at < text.size()) {
        bounds.push_back(at);
        // The loop ends only if every decoded length is at least 1, for malformed bytes too.
        at += platform::decode_one(text.substr(at)).length;
    }
    // The extra entry makes bounds.size() - 1 the character count; empty text gives just {0}.
    bounds.push_back(text.size());
    return bounds;
}

std::string_view trim_spaces(std::string_view s, bool front, bool back) {
    while (front && !s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (back && !s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// `kept` characters of the text around one "…".
std::string shortened(std::string_view text, const std::vector<std::size_t>& bounds,
                      std::size_t kept, Elide where) {
    const std::size_t count = bounds.size() - 1;
    // In the middle mode the head gets the odd character: 5 kept gives 3 in front and 2 behind. At
    // the end mode the tail is 0, so the second substr starts at the text's end and is empty.
    const std::size_t head = where == Elide::End ? kept : (kept + 1) / 2;
    const std::size_t tail = kept - head;
    std::string out(trim_spaces(text.substr(0, bounds[head]), false, true));
    out += kEllipsis;
    out += trim_spaces(text.substr(bounds[count - tail]), true, false);
    return out;
}

} // namespace

std::string fit_text(std::string_view text, float max_width, const MeasureText& measure,
                     Elide where) {
    if (measure(text) <= max_width)
        return std::string(text);
    const std::vector<std::size_t> bounds = character_bounds(text);
    // The widest shortening that fits: widths grow with the characters kept.
    std::size_t low = 0, high = bounds.size() - 1;
    while (low < high) {
        // Rounded up so that the range shrinks: with low 3 and high 4, rounding down would try 3
        // again and again. A count of 0 is never measured, which is why a lone "…" can come back
        // wider than the frame.
        const std::size_t mid = (low + high + 1) / 2;
        if (measure(shortened(text, bounds, mid, where)) <= max_width)
            low = mid;
        else
            high = mid - 1;
    }
    return shortened(text, bounds, low, where);
}

std::vector<std::string> wrap_text(std::string_view text, float max_width,
                                   const MeasureText& measure, std::size_t max_lines) {
    std::vector<std::string> lines;
    if (max_lines == 0)
        return lines;
    std::string_view rest = trim_spaces(text, true, true);
    while (!rest.empty()) {
        if (lines.size() + 1 == max_lines || measure(rest) <= max_width) {
            lines.push_back(fit_text(rest, max_width, measure));
            break;
        }
        // The longest start of `rest` that fits, ended at a space when there is one.
        const std::vector<std::size_t> bounds = character_bounds(rest);
        std::size_t fits = 1; // at least one character per line, however narrow
        while (fits + 1 < bounds.size() && measure(rest.substr(0, bounds[fits + 1])) <= max_width)
            ++fits;
        std::size_t cut = bounds[fits];
        if (rest[cut] != ' ') {
            // In "hello world" with 8 characters fitting, the cut falls inside "world" and moves
            // back to the space at 5, giving "hello" and then "world".
            const std::size_t space = rest.substr(0, cut).rfind(' ');
            if (space != std::string_view::npos && space > 0)
                cut = space;
        }
        lines.emplace_back(trim_spaces(rest.substr(0, cut), false, true));
        rest = trim_spaces(rest.substr(cut), true, false);
    }
    return lines;
}

std::optional<LinkLines> break_before_link(std::string_view text, float max_width, float link_width,
                                           const MeasureText& measure) {
    // Starts at the last space and moves back while the first part is too wide. Text without a
    // space gives no break.
    for (std::size_t space = text.rfind(' '); space != std::string_view::npos && space > 0;
         space = text.rfind(' ', space - 1)) {
        const std::string_view first = trim_spaces(text.substr(0, space), false, true);
        const std::string_view second = trim_spaces(text.substr(space), true, false);
        if (first.empty())
            break;
        if (measure(second) + link_width > max_width)
            return std::nullopt; // longer second lines only get wider
        if (measure(first) <= max_width)
            return LinkLines{std::string(first), std::string(second)};
    }
    return std::nullopt;
}

} // namespace vxr::app
