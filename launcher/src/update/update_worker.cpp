#include "update/update_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/install_dir.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "update/digest.hpp"
#include "update/manifest.hpp"
#include "update/self_update.hpp"
#include "update/signature.hpp"

namespace vxr::update {

namespace {

namespace fs = std::filesystem;
using platform::log_line;

constexpr double kMiB = 1048576.0;

struct PlannedFile {
    std::string key;
    FileInfo info;
};

bool belongs_here(const FileInfo& info) {
    return !info.platform || *info.platform == "linux";
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void write_version_json(const fs::path& install_dir, const Manifest& manifest) {
    std::ofstream out(install_dir / "version.json", std::ios::binary | std::ios::trunc);
    if (out)
        out << manifest_to_json_pretty(manifest);
}

float fraction(std::size_t part, std::size_t whole) {
    return static_cast<float>(part) / static_cast<float>(whole);
}

// A body read as text: a leading UTF-8 byte order mark (as some editors save files) marks
// the encoding and is not part of the text, so the manifest still parses as JSON.
std::string response_text(const platform::HttpResponse& response) {
    std::string text = platform::body_text(response);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return text;
}

enum class FetchFailure { Verification, Other };

struct Fetched {
    std::optional<Manifest> manifest;
    FetchFailure failure = FetchFailure::Other;
    std::string verification_error;
};

Fetched fetch_manifest(platform::HttpClient& client, const std::string& base,
                       const UpdateConfig& config) {
    Fetched out;
    auto response = client.send(platform::HttpRequest{"GET", base + "/manifest.json", {}, {}});
    if (!response || !platform::is_success(response->status))
        return out;
    const std::string text = response_text(*response);
    auto verified = verify_manifest(text, config.public_key, config.unsigned_manifests);
    if (!verified) {
        out.failure = FetchFailure::Verification;
        out.verification_error = verified.error();
        return out;
    }
    out.manifest = std::move(*verified);
    return out;
}

} // namespace

std::vector<std::string> split_news_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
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
    if (last.empty() || last == "..")
        return platform::sanitize_utf8(key);
    return platform::sanitize_utf8(last);
}

bool is_dev_mode(const fs::path& install_dir, bool forced) {
    if (forced || std::getenv("VXR_DEV") != nullptr)
        return true;
    fs::path dir = install_dir.has_filename() ? install_dir : install_dir.parent_path();
    const std::string name = dir.filename().string();
    return name == "debug" || name == "release" || name == "packed";
}

void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config) {
    run_update_worker(std::move(update_status), std::move(config), WorkerOptions{});
}

void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config,
                       const WorkerOptions& options) {
    UpdateStatus& record = *update_status;

    // Installation directory.
    fs::path install_dir;
    if (config.install_dir) {
        install_dir = *config.install_dir;
    } else {
        auto found = platform::installation_dir();
        if (!found) {
            record.change([&](StatusSnapshot& s) {
                s.status = "Error: " + found.error();
                s.error = found.error();
                s.ready = true;
            });
            return;
        }
        install_dir = std::move(*found);
    }
    log_line(fmt::format("Install dir: {}", install_dir.string()));
    record.set_status("Connecting to update server...", 0.05f);

    auto built = platform::HttpClient::build(platform::kUpdateProfile);
    if (!built) {
        record.change([&](StatusSnapshot& s) {
            s.status = "Ready to play (offline)";
            s.error = built.error();
            s.ready = true;
            s.progress = 1.0f;
        });
        return;
    }
    platform::HttpClient& client = *built;

    // News: any failure keeps the default lines, silently.
    if (auto news =
            client.send(platform::HttpRequest{"GET", config.update_base_url + "/news.txt", {}, {}});
        news && platform::is_success(news->status)) {
        auto lines = split_news_lines(response_text(*news));
        record.change([&](StatusSnapshot& s) { s.news = std::move(lines); });
    }

    record.set_status("Checking for updates...", 0.1f);

    Fetched fetched = fetch_manifest(client, config.update_base_url, config);
    if (!fetched.manifest) {
        if (fetched.failure == FetchFailure::Verification)
            log_line(fmt::format("[LAUNCHER] Manifest verification error: {}",
                                 fetched.verification_error));
        fetched = fetch_manifest(client, config.update_fallback_url, config);
    }
    if (!fetched.manifest) {
        record.change([&](StatusSnapshot& s) {
            s.status = "Ready to play (offline)";
            s.ready = true;
            s.progress = 1.0f;
        });
        return;
    }
    const Manifest& manifest = *fetched.manifest;
    const bool dev_mode = is_dev_mode(install_dir, config.force_dev_mode);

    // Plan: an entry is fetched when its file is missing, unreadable or different.
    std::vector<PlannedFile> game_files;
    std::vector<PlannedFile> launcher_files;
    for (const auto& [key, info] : manifest.files) {
        if (dev_mode || !belongs_here(info) || !key_stays_inside(key))
            continue;
        const fs::path local = local_path(install_dir, key);
        if (path_exists(local)) {
            auto digest = file_digest_hex(local);
            if (digest && *digest == info.hash)
                continue;
        }
        (is_launcher_entry(key) ? launcher_files : game_files).push_back({key, info});
    }
    const std::size_t total = game_files.size() + launcher_files.size();

    if (total == 0) {
        // Nothing was missing. version.json lands before the record says so, as after a
        // download, so whoever sees "Ready to play!" finds the record on disk.
        write_version_json(install_dir, manifest);
        record.change([&](StatusSnapshot& s) {
            s.status = "Ready to play!";
            s.ready = true;
            s.progress = 1.0f;
        });
        return;
    }

    log_line(fmt::format("Files to update: {} ({} game files, {} launcher)", total,
                         game_files.size(), launcher_files.size()));
    for (const auto& f : game_files)
        log_line(fmt::format("  Need: {} ({:.2f} MB, hash: {}..)", f.key,
                             static_cast<double>(f.info.size) / kMiB,
                             platform::first_characters(f.info.hash, 16)));

    record.set_status(fmt::format("Downloading {} files...", total), 0.2f);

    const std::string base = manifest.base_url.value_or(config.update_base_url);
    log_line(fmt::format("Base URL: {}", base));

    std::vector<std::string> failed;
    const auto fetch_game_file = [&](const PlannedFile& f) {
        return download_file(client, base + "/files/" + encode_url_path(download_path(f.key)),
                             local_path(install_dir, f.key), f.info.hash, record,
                             display_name(f.key), options.download);
    };

    std::size_t i = 0;
    for (const auto& f : game_files) {
        const std::string name = display_name(f.key);
        record.set_status("Downloading: " + name, 0.2f + 0.6f * fraction(i, total));
        if (auto done = fetch_game_file(f); !done) {
            log_line(fmt::format("FAILED to download {}: {}", name, done.error()));
            failed.push_back(name);
        }
        ++i;
    }
    for (const auto& f : launcher_files) {
        record.set_status("Downloading launcher update...", 0.2f + 0.6f * fraction(i, total));
        auto done =
            download_file(client, base + "/files/vxr-launcher", install_dir / "vxr-launcher.update",
                          f.info.hash, record, "vxr-launcher", options.download);
        if (!done) {
            log_line(fmt::format("FAILED to download launcher update: {}", done.error()));
            failed.push_back("vxr-launcher");
        }
        ++i;
    }

    // Deletions: as files only; a directory or any other error is left alone, silently.
    for (const auto& key : manifest.deleted_files) {
        if (!key_stays_inside(key))
            continue;
        const fs::path local = local_path(install_dir, key);
        if (path_exists(local))
            (void)::unlink(local.c_str());
    }

    record.set_status("Verifying files...", 0.85f);

    std::vector<PlannedFile> repairs;
    const std::size_t n = manifest.files.size();
    std::size_t j = 0;
    for (const auto& [key, info] : manifest.files) {
        ++j;
        if (!belongs_here(info) || !key_stays_inside(key))
            continue;
        if (j % 5 == 0 || j == n)
            record.set_status(fmt::format("Verifying files... ({}/{})", j, n),
                                   0.85f + 0.1f * fraction(j, n));
        if (is_launcher_entry(key))
            continue;
        const fs::path local = local_path(install_dir, key);
        if (!path_exists(local)) {
            repairs.push_back({key, info});
            continue;
        }
        auto digest = file_digest_hex(local);
        if (!digest) {
            log_line(fmt::format("[LAUNCHER] Verification failed for {} \u2014 {}", key,
                                 digest.error()));
            repairs.push_back({key, info});
        } else if (*digest != info.hash) {
            log_line(fmt::format(
                "[LAUNCHER] Verification failed for {} \u2014 hash mismatch, will re-download",
                key));
            repairs.push_back({key, info});
        }
    }

    if (!repairs.empty()) {
        log_line(fmt::format("[LAUNCHER] {} files failed verification, re-downloading...",
                             repairs.size()));
        for (const auto& f : repairs) {
            const std::string name = display_name(f.key);
            record.change([&](StatusSnapshot& s) { s.status = "Repairing: " + name; });
            if (auto done = fetch_game_file(f); !done) {
                log_line(fmt::format("FAILED to repair {}: {}", name, done.error()));
                if (std::find(failed.begin(), failed.end(), name) == failed.end())
                    failed.push_back(name);
            }
        }
    }

    // Stale packed data: *.dat files in packed/ that the manifest no longer names.
    {
        std::error_code ec;
        fs::directory_iterator it(install_dir / "packed", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (entry.extension() != ".dat")
                continue;
            const std::string rel = "packed/" + platform::sanitize_utf8(entry.filename().string());
            if (manifest.files.contains(rel))
                continue;
            log_line(fmt::format("Removing stale file: {}", rel));
            (void)::unlink(entry.c_str());
        }
    }

    if (!failed.empty()) {
        log_line(fmt::format("{} files FAILED \u2014 NOT saving version.json (will retry next "
                             "launch): {}",
                             failed.size(), bracketed_names(failed)));
    } else {
        log_line("All downloads and verification passed \u2014 saving version.json");
        record.set_status("Finalizing...", 0.98f);
        write_version_json(install_dir, manifest);
    }

    const bool launcher_failed =
        std::find(failed.begin(), failed.end(), "vxr-launcher") != failed.end();
    if (!launcher_files.empty() && !launcher_failed &&
        path_exists(install_dir / "vxr-launcher.update")) {
        write_update_script(install_dir);
        record.change([&](StatusSnapshot& s) {
            s.status = "Restart required to complete update";
            s.progress = 1.0f;
            s.ready = true;
            s.restart_required = true;
        });
        return;
    }

    record.change([&](StatusSnapshot& s) {
        if (!failed.empty()) {
            s.status = fmt::format("{} file(s) failed to update \u2014 will retry next launch",
                                   failed.size());
            std::string joined;
            for (const auto& name : failed)
                joined += (joined.empty() ? "" : ", ") + name;
            s.error = "Failed: " + joined;
        } else {
            s.status = "Ready to play!";
        }
        s.ready = true;
        s.progress = 1.0f;
    });
}

} // namespace vxr::update
