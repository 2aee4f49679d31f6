#pragma once
// The small rules of an update run that shape what it shows and logs: news lines, the names
// in the failure list, the name a key is shown by, and development mode.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::update {

// The news text split into lines: each ends at "\n" (a "\r" before it is dropped); a final
// line end does not start an empty line.
std::vector<std::string> split_news_lines(std::string_view text);

// ["a", "b\"c"]: each name quoted, with quotation marks, backslashes and control characters
// escaped.
std::string bracketed_names(const std::vector<std::string>& names);

// The last component of a key, as valid UTF-8; the whole key when it has none.
std::string display_name(std::string_view key);

// VXR_DEV present (even empty), the directory named debug, release or packed, or forced.
bool is_dev_mode(const std::filesystem::path& install_dir, bool forced);

} // namespace vxr::update
