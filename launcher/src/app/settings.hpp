#pragma once
// The player's settings, kept in $XDG_CONFIG_HOME/vexara/settings.json
// (~/.config/vexara/settings.json). A missing, unreadable or malformed file means the
// defaults and one log line, never a failed start.
//
//   {"download_limit_mb_per_s": 2}     null, or absent: no limit
//
// A limit below the panel's slowest step is that step; one beyond every step is no limit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::app {

// The file is a few lines; anything larger is not ours.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{64} * 1024;

struct Settings {
    // MB (1,048,576 bytes) a second for every download together; none: no limit.
    std::optional<double> download_limit_mb_per_s;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The limits the panel offers, slowest first; "no limit" comes after the fastest.
inline constexpr double kDownloadLimitSteps[] = {0.5, 1, 2, 5, 10, 20, 50};

// The next step up or down from `limit` (none: no limit): down from no limit is the fastest
// step and down from the slowest stays there; up from the fastest is no limit.
std::optional<double> slower_limit(std::optional<double> limit);
std::optional<double> faster_limit(std::optional<double> limit);
// "Off", "0.5 MB/s", "2 MB/s"; any other limit with at most one decimal ("3.1 MB/s").
std::string limit_text(std::optional<double> limit);
// Bytes a second for the transfers.
std::optional<std::uint64_t> limit_bytes_per_second(std::optional<double> limit);

// Where the file belongs, from the values of XDG_CONFIG_HOME and HOME (null when unset); an
// empty or relative XDG_CONFIG_HOME counts as unset. Nothing when neither gives an absolute
// folder.
std::optional<std::filesystem::path> settings_path(const char* xdg_config_home, const char* home);

Result<Settings> parse_settings(std::string_view text);
std::string settings_json(const Settings& settings);

// The settings at `path`, or the defaults with one line saying why.
Settings load_settings(const std::filesystem::path& path);
// Written whole or not at all, 0600 in a folder made 0700, a link at the file replaced and
// never followed.
Result<Unit> save_settings(const std::filesystem::path& path, const Settings& settings);

} // namespace vxr::app
