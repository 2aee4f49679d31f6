// Sections: [reading installed files] [the verification pass]

#include "update/installed_files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "transfer/digest.hpp"
#include "transfer/in_order.hpp"

namespace vxr::update {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// Where the progress bar stands during the verification pass.
constexpr float kProgressVerifyStart = 0.85f;
constexpr float kProgressVerifySpan = 0.1f;
// The verification pass reports every fifth entry (and the last), not each one.
constexpr std::size_t kVerifyReportEvery = 5;

float verify_progress(std::size_t checked, std::size_t total) {
    return kProgressVerifyStart +
           kProgressVerifySpan * (static_cast<float>(checked) / static_cast<float>(total));
}

enum class Runnable { Yes, No, NotOnThisMount };

// An executable that cannot be run is as broken as a damaged one, since a fresh copy is
// installed executable; unless the mount lets nothing run, where only its mode can be judged.
Runnable runnable(const fs::path& local) {
    if (!transfer::is_executable_name(local.filename().string()) ||
        ::access(local.c_str(), X_OK) == 0)
        return Runnable::Yes;
    struct statvfs mount {};
    struct stat st {};
    if (::statvfs(local.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0 &&
        ::stat(local.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return Runnable::NotOnThisMount;
    return Runnable::No;
}

} // namespace

// ---- Reading installed files ----------------------------------------------------------

std::vector<const ManifestEntry*> entries_of(const Manifest& manifest) {
    std::vector<const ManifestEntry*> entries;
    entries.reserve(manifest.files.size());
    for (const auto& entry : manifest.files)
        entries.push_back(&entry);
    return entries;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

Result<platform::Fd> open_installed(const fs::path& install_dir, std::string_view key) {
    platform::Fd fd;
    if (auto ec = platform::open_file_beneath(install_dir, fs::path(key), fd))
        return fail(ec.message());
    return fd;
}

NameLimits name_limits(const fs::path& install_dir) {
    NameLimits limits;
    // Some file systems hold shorter names than the system allows (eCryptfs: 143 bytes).
    const long name_max = ::pathconf(install_dir.c_str(), _PC_NAME_MAX);
    if (name_max > 0 && static_cast<std::size_t>(name_max) < limits.name_bytes)
        limits.name_bytes = static_cast<std::size_t>(name_max);
    return limits;
}

Look look_at_installed(const fs::path& install_dir, std::string_view relative,
                       const std::string& hash, std::optional<std::uint64_t> size,
                       std::optional<platform::FileIdentity> trusted) {
    const fs::path local = local_path(install_dir, relative);
    if (!path_exists(local))
        return {};
    const Runnable runs = runnable(local);
    if (runs == Runnable::No)
        return {};
    auto fd = open_installed(install_dir, relative);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0)
        return {};
    // Taken before the file is read: a change while it is hashed moves it on.
    const platform::FileIdentity identity = platform::identity_of(st);
    Look look;
    if (!trusted || *trusted != identity) {
        if (size && static_cast<std::uint64_t>(st.st_size) != *size)
            return {};
        auto digest = transfer::fd_digest_hex(fd->get());
        look.read = {1, static_cast<std::uint64_t>(st.st_size)};
        if (!digest || *digest != hash)
            return look;
    }
    look.state = runs == Runnable::Yes ? Installed::UpToDate : Installed::UpToDateOnNoexecMount;
    look.verified = VerifiedFile{*transfer::digest_from_hex(hash), identity};
    return look;
}

Installed compare_installed(const fs::path& install_dir, std::string_view relative,
                            const std::string& hash, std::optional<std::uint64_t> size) {
    return look_at_installed(install_dir, relative, hash, size, std::nullopt).state;
}

void say_noexec_once(NoexecNotice& notice, std::string_view key) {
    if (notice.said)
        return;
    notice.said = true;
    log_line(fmt::format("[LAUNCHER] {} is on a noexec mount: kept as it is, though it cannot be "
                         "started from there",
                         key));
}

// ---- The verification pass ------------------------------------------------------------

namespace {

// What the verification pass found for one entry: whether it must be fetched again, the
// line that says why when that is not obvious, and what the file was found to be.
struct Verdict {
    bool repair = false;
    std::optional<std::string> line;
    bool on_noexec_mount = false;
    std::optional<VerifiedFile> whole;
    HashTally read;
};

// The digest this run already knows for the file, if the file is still the very one it
// installed or the plan found up to date. Hashing it again would only read those bytes back
// from the page cache, not from the disk, so it would prove nothing more: the identity shows
// nobody has written, truncated or replaced the file since, and the flush before
// version.json is what puts it on the disk.
std::optional<transfer::Sha256Digest> known_digest(const Installation& at, const std::string& key,
                                                   const platform::FileIdentity& now) {
    if (const auto it = at.installed.find(key);
        it != at.installed.end() && it->second.identity == now)
        return transfer::digest_from_hex(it->second.digest);
    if (const auto it = at.up_to_date.find(key);
        it != at.up_to_date.end() && it->second.identity == now)
        return it->second.digest;
    return std::nullopt;
}

Verdict check_installed(const Installation& at, const std::string& key, const std::string& hash) {
    const fs::path local = local_path(at.dir, key);
    if (!path_exists(local))
        return {true};
    Verdict verdict;
    auto fd = open_installed(at.dir, key);
    struct stat st {};
    std::optional<platform::FileIdentity> identity;
    if (fd && ::fstat(fd->get(), &st) == 0)
        identity = platform::identity_of(st);
    std::optional<transfer::Sha256Digest> known;
    if (identity)
        known = known_digest(at, key, *identity);
    Result<std::string> digest = fail("");
    if (known) {
        digest = transfer::digest_hex(*known);
    } else if (!fd) {
        digest = fail(fd.error());
    } else {
        digest = transfer::fd_digest_hex(fd->get());
        verdict.read = {1, static_cast<std::uint64_t>(st.st_size)};
    }
    if (!digest) {
        verdict.repair = true;
        verdict.line =
            fmt::format("[LAUNCHER] Verification failed for {} \u2014 {}", key, digest.error());
        return verdict;
    }
    if (*digest != hash) {
        verdict.repair = true;
        verdict.line = fmt::format("[LAUNCHER] Verification failed for {} \u2014 hash mismatch, "
                                   "will re-download",
                                   key);
        return verdict;
    }
    switch (runnable(local)) {
    case Runnable::NotOnThisMount: verdict.on_noexec_mount = true; [[fallthrough]];
    case Runnable::Yes:
        if (identity)
            verdict.whole = VerifiedFile{*transfer::digest_from_hex(hash), *identity};
        return verdict;
    case Runnable::No: break;
    }
    verdict.repair = true;
    verdict.line = fmt::format("[LAUNCHER] Verification failed for {} \u2014 not executable, "
                               "will re-download",
                               key);
    return verdict;
}

} // namespace

// The files are hashed on every core, while the steps shown, the lines logged and the list
// of repairs follow the manifest's order. Every entry counts towards the steps shown,
// including those of other platforms.
Verification find_repairs(const Installation& at, UpdateStatus& record) {
    record.set_status("Verifying files...", kProgressVerifyStart);
    Verification found;
    const auto entries = entries_of(at.manifest);
    const std::size_t n = entries.size();
    auto verified_here = [&](const ManifestEntry& e) {
        return belongs_here(e.second) && !at.refused.contains(e.first);
    };
    transfer::map_in_order<Verdict>(
        n, transfer::hashing_threads(),
        [&](std::size_t i) -> Verdict {
            const auto& [key, info] = *entries[i];
            // A launcher entry's file is the running executable, replaced only at the restart.
            if (!verified_here(*entries[i]) || is_launcher_entry(key))
                return {};
            return check_installed(at, key, info.hash);
        },
        [&](std::size_t i, Verdict verdict) {
            const std::size_t j = i + 1;
            if (!verified_here(*entries[i]))
                return;
            if (j % kVerifyReportEvery == 0 || j == n)
                record.set_status(fmt::format("Verifying files... ({}/{})", j, n),
                                  verify_progress(j, n));
            if (verdict.line)
                log_line(*verdict.line);
            if (verdict.on_noexec_mount)
                say_noexec_once(at.noexec, entries[i]->first);
            if (verdict.repair)
                found.repairs.push_back({entries[i]->first, entries[i]->second});
            if (verdict.whole)
                found.whole.insert_or_assign(entries[i]->first, *verdict.whole);
            found.read.files += verdict.read.files;
            found.read.bytes += verdict.read.bytes;
        });
    return found;
}

std::optional<std::string> read_installed(const std::filesystem::path& install_dir,
                                          std::string_view name, std::size_t cap) {
    auto fd = open_installed(install_dir, name);
    if (!fd)
        return std::nullopt;
    auto bytes = platform::read_at_most(fd->get(), cap);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

} // namespace vxr::update
