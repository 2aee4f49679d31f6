/*
 * Turns the download limit into panel steps, text and bytes a second, and keeps it in a small JSON
 * file. Loading runs a capped read through parse_settings; failure at either stage is logged and
 * gives the defaults. Saving writes the JSON durably and returns failures to the caller.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "platform/log.hpp"

namespace vxr::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLimitMember = "download_limit_mb_per_s";
constexpr unsigned kSettingsFileMode = 0600;
// A limit beyond every step is as good as none; one below the slowest is the slowest.
constexpr double kMostLimit = 1024 * 1024;

bool is_absolute(const char* value) {
    // An empty string fails here too, since its first character is the terminator.
    return value != nullptr && value[0] == '/';
}

// Reads at most the cap, without following a link at the file itself.
Result<std::string> read_settings_file(const fs::path& path) {
    platform::Fd fd;
    if (auto ec = platform::open_file_beneath(path.parent_path(), path.filename(), fd))
        return fail(ec.message());
    return platform::read_at_most(fd.get(), kMaxSettingsBytes);
}

} // namespace

std::optional<double> slower_limit(std::optional<double> limit) {
    if (!limit)
        return std::ranges::end(kDownloadLimitSteps)[-1];
    // Walks down from the fastest step to the first one strictly below the limit, so a value
    // between steps works: 3.1 gives 2, and 2 gives 1.
    for (auto it = std::ranges::rbegin(kDownloadLimitSteps);
         it != std::ranges::rend(kDownloadLimitSteps); ++it)
        if (*it < *limit)
            return *it;
    return kDownloadLimitSteps[0];
}

std::optional<double> faster_limit(std::optional<double> limit) {
    if (!limit)
        return std::nullopt;
    // Strictly greater, so 2 moves on to 5 rather than staying; 50 finds nothing and becomes no
    // limit.
    for (double step : kDownloadLimitSteps)
        if (step > *limit)
            return step;
    return std::nullopt;
}

std::string limit_text(std::optional<double> limit) {
    if (!limit)
        return "Off";
    // At most one decimal: the steps read as they are, a limit written by hand as a short
    // figure rather than every digit it was given.
    std::string figure = fmt::format("{:.1f}", *limit);
    // 2 is formatted as "2.0" and loses its last two characters; 0.5 keeps its decimal.
    if (figure.ends_with(".0"))
        figure.resize(figure.size() - 2);
    return figure + " MB/s";
}

std::optional<std::uint64_t> limit_bytes_per_second(std::optional<double> limit) {
    if (!limit)
        return std::nullopt;
    // 0.5 becomes 524288, and a fraction of a byte is cut off. Limits from parse_settings stay
    // below 2^40 bytes, well within 64 bits.
    return static_cast<std::uint64_t>(*limit * 1024 * 1024);
}

std::optional<fs::path> settings_path(const char* xdg_config_home, const char* home) {
    if (is_absolute(xdg_config_home))
        return fs::path(xdg_config_home) / "vexara" / "settings.json";
    if (is_absolute(home))
        return fs::path(home) / ".config" / "vexara" / "settings.json";
    return std::nullopt;
}

Result<Settings> parse_settings(std::string_view text) {
    // The JSON library throws; nothing of that crosses this function.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    // With exceptions off, malformed text comes back as a discarded value, which must be tested
    // before any lookup.
    if (doc.is_discarded())
        return fail("not JSON");
    if (!doc.is_object())
        return fail("not a JSON object");
    Settings settings;
    const auto limit = doc.find(kLimitMember);
    if (limit != doc.end() && !limit->is_null()) {
        if (!limit->is_number())
            return fail(fmt::format("`{}` is not a number", kLimitMember));
        const double value = limit->get<double>();
        if (!std::isfinite(value) || value <= 0)
            return fail(fmt::format("`{}` is not a positive number", kLimitMember));
        // 0.1 is raised to 0.5, while 1048576 or more leaves the limit empty. The positive check
        // comes first, so 0 is an error rather than the slowest step.
        if (value < kMostLimit)
            settings.download_limit_mb_per_s = std::max(value, kDownloadLimitSteps[0]);
    }
    return settings;
}

std::string settings_json(const Settings& settings) {
    nlohmann::json doc = nlohmann::json::object();
    // No limit is written as an explicit null, which parse_settings reads back as empty.
    doc[std::string(kLimitMember)] = settings.download_limit_mb_per_s
                                         ? nlohmann::json(*settings.download_limit_mb_per_s)
                                         : nlohmann::json(nullptr);
    return doc.dump(2) + "\n";
}

Settings load_settings(const fs::path& path) {
    auto text = read_settings_file(path);
    if (!text) {
        platform::log_line(fmt::format("[LAUNCHER] Settings not read from {} ({}); using defaults",
                                       path.string(), text.error()));
        return {};
    }
    auto settings = parse_settings(*text);
    if (!settings) {
        platform::log_line(fmt::format("[LAUNCHER] Settings in {} ignored ({}); using defaults",
                                       path.string(), settings.error()));
        return {};
    }
    return *settings;
}

Result<Unit> save_settings(const fs::path& path, const Settings& settings) {
    // The folder must exist before the file can be written into it.
    TRY(platform::create_private_dirs(path.parent_path()));
    return platform::write_file_durably(path, settings_json(settings), kSettingsFileMode);
}

} // namespace vxr::app
