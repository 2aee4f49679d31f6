/*
 * Compares releases by time, writes a manifest out as JSON text, and decides which file keys may
 * name a file below the installation directory. Time texts go through parse_release_time, which
 * yields UTC seconds and nanoseconds that is_not_older and expiry_refusal then compare. The key
 * rules build on each other: key_stays_inside and names_own_file judge one key, may_retire and
 * key_form_problem combine them, and refused_keys first judges keys one by one, then looks for
 * clashes among those that passed. The functions here keep no state between calls.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "transfer/download.hpp"
#include "update/own_names.hpp"
#include "json/json_spelling.hpp"

namespace vxr::update {
namespace {

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        json::append_json_string(out, *text);
    else
        out += "null";
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of a year.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down.
    // January of year 0 becomes y = -1, which gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // For January and February 9 is added to the month, otherwise 3 is taken off; the -3 turns
    // unsigned, and the wraparound still gives March = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day zero to 1970-01-01. For that
    // date y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month indexes the table unchecked, so callers must have limited it to 1 to 12.
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // The position moves only when all the digits were read; on failure it stays where it was.
    if (pos + n > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return value;
}

// Steps over one character if it is any of those in `one_of`, and leaves the position alone
// otherwise, so a caller can try something else at the same place.
bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
    if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos)
        return false;
    ++pos;
    return true;
}

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxFractionDigits = 9; // nanoseconds

} // namespace

std::optional<ReleaseTime> parse_release_time(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, "-"))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || *month < 1 || *month > 12 || !expect(text, pos, "-"))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    // The month was checked above, which days_in_month relies on. The day is held to the real
    // length of the month, so 2025-02-29 is no time while 2024-02-29 is one.
    if (!day || *day < 1 || *day > days_in_month(*year, *month) || !expect(text, pos, "Tt "))
        return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || *hour > 23 || !expect(text, pos, ":"))
        return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || *minute > 59 || !expect(text, pos, ":"))
        return std::nullopt;
    const auto second = digits(text, pos, 2);
    // A second of 60 simply carries over in the sum below: 23:59:60Z gives the same value as
    // 00:00:00Z of the next day.
    if (!second || *second > 60) // 60: a leap second
        return std::nullopt;

    ReleaseTime t;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // The first digit after the point is worth 100,000,000 ns and each later one a tenth of
        // that, so ".25" adds 200,000,000 and 50,000,000.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are still read but add nothing, so a longer fraction is cut
            // off, not rounded or refused.
            if (n++ < kMaxFractionDigits) {
                t.nanoseconds += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        // A point with no digit after it is not a fraction.
        if (n == 0)
            return std::nullopt;
    }
    std::int64_t offset = 0;
    if (expect(text, pos, "Zz")) {
        // UTC
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const std::int64_t sign = text[pos++] == '+' ? 1 : -1;
        const auto oh = digits(text, pos, 2);
        if (!oh || *oh > 23 || !expect(text, pos, ":"))
            return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *om > 59)
            return std::nullopt;
        offset = sign * (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60);
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole value unreadable, trailing spaces included.
    if (pos != text.size())
        return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 03:00:00+02:00
    // becomes 01:00:00Z.
    t.seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay + std::int64_t{*hour} * 3600 +
                std::int64_t{*minute} * 60 + *second - offset;
    return t;
}

bool is_not_older(const Manifest& offered, std::optional<std::string_view> installed_build_time) {
    const auto installed =
        installed_build_time ? parse_release_time(*installed_build_time) : std::nullopt;
    if (!installed)
        return true;
    // Equal times pass, so the installed release itself can be offered again.
    const auto time = parse_release_time(offered.build_time);
    return time && *time >= *installed;
}

std::optional<std::string> expiry_refusal(const Manifest& offered,
                                          std::chrono::system_clock::time_point now) {
    if (!offered.expires)
        return std::nullopt;
    const auto until = parse_release_time(*offered.expires);
    if (!until)
        return fmt::format("Manifest expiry is not a time: {}", *offered.expires);
    const auto since_epoch = now.time_since_epoch();
    // Rounding down, not toward zero, keeps the nanoseconds from 0 to 999,999,999 even before
    // 1970, the form parse_release_time produces: half a second before the epoch is -1 s and
    // 500,000,000 ns. The member-by-member comparison depends on it.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const ReleaseTime at{
        seconds.count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()};
    // The expiry moment itself already counts as expired.
    if (at < *until)
        return std::nullopt;
    // The clock is named too: a player whose clock is wrong can tell from the log.
    return fmt::format("Manifest expired on {} (the clock here reads {})", *offered.expires,
                       utc_text(now));
}

std::string utc_text(std::chrono::system_clock::time_point when) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

std::string manifest_to_json_pretty(const Manifest& m) {
    // Each later member writes its own leading comma, so optional members can be left out without
    // leaving a stray one.
    std::string out = "{\n  \"version\": ";
    json::append_json_string(out, m.version);
    out += ",\n  \"build_time\": ";
    json::append_json_string(out, m.build_time);
    out += ",\n  \"base_url\": ";
    append_optional(out, m.base_url);
    out += ",\n  \"files\": ";
    if (m.files.empty()) {
        out += "{}";
    } else {
        out += "{";
        bool first = true;
        // The map is unordered, so the order of the entries in the text is not fixed.
        for (const auto& [key, info] : m.files) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            json::append_json_string(out, key);
            out += ": {\n      \"hash\": ";
            json::append_json_string(out, info.hash);
            out += fmt::format(
                ",\n      \"size\": {},\n      \"compressed\": {},\n      \"archive\": ", info.size,
                info.compressed);
            append_optional(out, info.archive);
            out += ",\n      \"platform\": ";
            append_optional(out, info.platform);
            // A chunk list is written only together with its size; one without the other is left
            // out.
            if (info.chunk_list && info.chunk_list_size) {
                out += ",\n      \"chunk_list\": ";
                json::append_json_string(out, *info.chunk_list);
                out += fmt::format(",\n      \"chunk_list_size\": {}", *info.chunk_list_size);
            }
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += ",\n  \"deleted_files\": ";
    if (m.deleted_files.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t i = 0; i < m.deleted_files.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            json::append_json_string(out, m.deleted_files[i]);
        }
        out += "\n  ]";
    }
    out += ",\n  \"update_message\": ";
    append_optional(out, m.update_message);
    if (m.expires) {
        out += ",\n  \"expires\": ";
        json::append_json_string(out, *m.expires);
    }
    out += "\n}";
    return out;
}

// Joining with an absolute key would discard `install_dir`, so the key must have passed
// key_stays_inside before the result is used.
std::filesystem::path local_path(const std::filesystem::path& install_dir, std::string_view key) {
    return install_dir / std::filesystem::path(std::string(key));
}

std::string download_path(std::string_view key) {
    std::string path(key);
    // This has to come before the prefix test, so that "packed\a.bin" also loses its prefix and
    // becomes "a.bin".
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with("packed/"))
        path.erase(0, 7);
    return path;
}

bool is_launcher_entry(std::string_view key) {
    constexpr std::string_view kLauncher = "vxr-launcher";
    const std::size_t last = key.find_last_of("/\\");
    // A key ending in a separator has an empty last name and so is no launcher entry.
    return key.substr(last == std::string_view::npos ? 0 : last + 1) == kLauncher;
}

bool key_stays_inside(std::string_view key) {
    if (key.empty() || key.front() == '/' || key.front() == '\\')
        return false;
    // The system reads a path only up to a NUL, which could turn "..\0" into "..".
    if (key.find('\0') != std::string_view::npos)
        return false;
    bool names_a_file = false;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = key.size();
        std::string_view component = key.substr(start, end - start);
        // Only a whole component counts, so "a..b" passes, while "a/../b" is refused although it
        // would end up inside.
        if (component == "..")
            return false;
        if (!component.empty() && component != ".")
            names_a_file = true;
        start = end + 1;
    }
    return names_a_file;
}

bool names_own_file(std::string_view key) {
    // The names the system resolves: an empty or "." component names nothing of its own.
    std::string_view last;
    std::size_t names = 0;
    for (std::size_t start = 0; start <= key.size();) {
        // Only "/" separates names here, unlike in key_stays_inside. Without one, find gives npos
        // and min turns that into the end of the key.
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view name = key.substr(start, end - start);
        if (!name.empty() && name != ".") {
            last = name;
            ++names;
        }
        start = end + 1;
    }
    // The list of own names applies only at the top: "./keys.json" has one name and is checked
    // against it, "data/keys.json" has two and is not.
    if (names == 1 && std::find(kOwnNames.begin(), kOwnNames.end(), last) != kOwnNames.end())
        return true;
    return transfer::is_partial_file_name(last);
}

bool may_retire(std::string_view key) {
    return key_stays_inside(key) && !names_own_file(key);
}

bool belongs_here(const FileInfo& info) {
    return !info.platform || *info.platform == "linux";
}

namespace {

// What keeps one key, on its own, from naming a file: anything but its plain spelling, or a
// name or path beyond the limits. A backslash is an ordinary character of a name here.
std::optional<std::string> key_form_problem(std::string_view key, std::size_t install_dir_bytes,
                                            const NameLimits& limits) {
    if (!key_stays_inside(key))
        return "it leaves the installation directory";
    if (names_own_file(key))
        return std::string(kOwnFileReason);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view name = key.substr(start, end - start);
        // A trailing "/" ends up here as well: for "a/" the second round starts at the end of the
        // key and finds an empty name.
        if (name.empty())
            return "it has an empty name in it";
        if (name == ".")
            return "it has a \".\" in it";
        if (name.size() > limits.name_bytes)
            return fmt::format("a name is longer than {} bytes", limits.name_bytes);
        if (end == key.size())
            break;
        start = end + 1;
    }
    // The 1 is the slash between directory and key. With a limit of 4095 and a directory of 20
    // bytes, a key may have up to 4074 bytes.
    if (install_dir_bytes + 1 + key.size() > limits.path_bytes)
        return fmt::format("the path is longer than {} bytes", limits.path_bytes);
    return std::nullopt;
}

} // namespace

std::vector<RefusedKey> refused_keys(const Manifest& manifest, std::size_t install_dir_bytes,
                                     const NameLimits& limits) {
    std::map<std::string, std::string> refused; // sorted, so each is said in a stable order
    // These views point into the keys of `manifest.files`, which must stay unchanged while they
    // are in use.
    std::unordered_set<std::string_view> plain;
    for (const auto& [key, info] : manifest.files) {
        if (!belongs_here(info))
            continue;
        // A launcher entry becomes "vxr-launcher" beside the running launcher, never a file at
        // its key, so only a key that leaves the installation is refused.
        if (is_launcher_entry(key)) {
            if (!key_stays_inside(key))
                refused.emplace(key, "it leaves the installation directory");
            continue;
        }
        if (auto why = key_form_problem(key, install_dir_bytes, limits))
            refused.emplace(key, std::move(*why));
        else
            plain.insert(key);
    }
    // A file on the way of another key: one of the two could only ever replace the other. The
    // smallest key that needs a file as a folder is the one named, so the line is stable.
    std::map<std::string_view, std::string_view> needed_as_folder; // file -> smallest key below
    // Tries each leading folder of a key, shortest first, and stops at the first that is itself a
    // file. With "a", "a/b" and "a/b/c", both longer keys are refused because of "a", and "a"
    // because of "a/b".
    for (std::string_view key : plain) {
        for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
             slash = key.find('/', slash + 1)) {
            const auto file = plain.find(key.substr(0, slash));
            if (file == plain.end())
                continue;
            auto [at, added] = needed_as_folder.emplace(*file, key);
            // The set is walked in no fixed order, so the smaller key is kept at each meeting,
            // whichever came first.
            if (!added && key < at->second)
                at->second = key;
            refused.insert_or_assign(std::string(key),
                                     fmt::format("the key \"{}\" is a file on its way", *file));
            break;
        }
    }
    // No reason given above is overwritten here: a file in this map was the shortest match for
    // some key, so no other plain key lies on its own way.
    for (const auto& [file, below] : needed_as_folder)
        refused.insert_or_assign(std::string(file),
                                 fmt::format("the key \"{}\" needs it as a folder", below));
    std::vector<RefusedKey> out;
    out.reserve(refused.size());
    for (auto& [key, why] : refused)
        out.push_back({key, std::move(why)});
    return out;
}

} // namespace vxr::update
