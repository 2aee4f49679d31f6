/*
 * Turns raw update data into short text for display and logs, and decides whether an installation
 * counts as a development one. The functions are independent and keep no state; the text ones walk
 * their input once, left to right. News lines are copied byte for byte, while names are escaped or
 * pass through sanitize_utf8.
 */
#include "update/worker_rules.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace vxr::update {

namespace fs = std::filesystem;

std::vector<std::string> split_news_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a line that had a line end loses its "\r": "a\r\nb\r" gives "a" and "b\r".
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string bracketed_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out.push_back('"');
        // Unsigned, so bytes from 0x80 up compare above 0x20 and UTF-8 passes through unchanged;
        // as negative signed values they would be escaped.
        for (unsigned char c : names[i]) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
            }
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

std::string display_name(std::string_view key) {
    // The last component, ignoring empty and "." components as path parsing does.
    std::string_view last;
    std::string_view rest = key;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".")
            last = part;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // "a/b/./" gives "b", but "a/.." ends in ".." and falls back to the whole key.
    if (last.empty() || last == "..")
        return platform::sanitize_utf8(key);
    return platform::sanitize_utf8(last);
}

bool is_dev_mode(const fs::path& install_dir, bool forced) {
    if (forced || std::getenv("VXR_DEV") != nullptr)
        return true;
    // A trailing slash leaves no filename, so "/opt/debug/" is first reduced to "/opt/debug".
    fs::path dir = install_dir.has_filename() ? install_dir : install_dir.parent_path();
    const std::string name = dir.filename().string();
    return name == "debug" || name == "release" || name == "packed";
}

} // namespace vxr::update
