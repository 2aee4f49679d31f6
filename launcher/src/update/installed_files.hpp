#pragma once
// What is installed: the files below the installation directory, read without following
// links, judged against the manifest. The plan asks whether one entry is up to date; the
// verification pass after the downloads walks every entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "transfer/download.hpp"
#include "update/manifest.hpp"
#include "update/update_status.hpp"
#include "update/verified_record.hpp"

namespace vxr::update {

// One entry of a work list: the manifest key and a copy of its entry.
struct PlannedFile {
    std::string key;
    FileInfo info;
};

using ManifestEntry = std::pair<const std::string, FileInfo>;

// The manifest's entries in its own order, for work that is shared out by position.
std::vector<const ManifestEntry*> entries_of(const Manifest& manifest);

bool path_exists(const std::filesystem::path& p);

// The file a key names, opened for reading without following a link below the installation
// directory: a link, or a link on the way, reads as an error and the entry is fetched again.
Result<platform::Fd> open_installed(const std::filesystem::path& install_dir, std::string_view key);
// Reads at most `cap` bytes of a file below the installation directory.
std::optional<std::string> read_installed(const std::filesystem::path& install_dir,
                                          std::string_view name, std::size_t cap);

// The limits of the file system that holds the installation directory.
NameLimits name_limits(const std::filesystem::path& install_dir);

// How an installed file compares with the entry that names it.
enum class Installed {
    UpToDate,
    // The right bytes and executable, on a mount that lets nothing run: fetching it again
    // would not change that, so it is kept.
    UpToDateOnNoexecMount,
    Stale, // missing, unreadable, different, or an executable that cannot run: fetched
};

// The file at `relative` (a key, or a name the launcher gives its own executable) against the
// digest `hash`. Given the size the file must have, a file of another size is stale without
// being read.
Installed compare_installed(const std::filesystem::path& install_dir, std::string_view relative,
                            const std::string& hash,
                            std::optional<std::uint64_t> size = std::nullopt);

// Installed files read whole to hash them, and their bytes: what checking the installation
// cost beyond what a run fetched.
struct HashTally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// What one look at an installed file found: how it compares, and for a file with the entry's
// digest, that digest and the identity the file had when it was looked at.
struct Look {
    Installed state = Installed::Stale;
    std::optional<VerifiedFile> verified;
    HashTally read;
};

// compare_installed, taking the file for up to date without reading it while its identity is
// `trusted` (what the record of verified files vouches for).
Look look_at_installed(const std::filesystem::path& install_dir, std::string_view relative,
                       const std::string& hash, std::optional<std::uint64_t> size,
                       std::optional<platform::FileIdentity> trusted);

// Says, once per run, that executables sit on a noexec mount: they cannot be started from
// there however often they are fetched.
struct NoexecNotice {
    bool said = false;
};
void say_noexec_once(NoexecNotice& notice, std::string_view key);

// An installation as the verification pass sees it: the manifest, the directory, what this
// run installed there, by key, what the plan found up to date, by key, and the keys it
// refused.
struct Installation {
    const Manifest& manifest;
    const std::filesystem::path& dir;
    const std::unordered_map<std::string, transfer::InstalledFile>& installed;
    const std::unordered_map<std::string, VerifiedFile>& up_to_date;
    const std::unordered_set<std::string>& refused;
    NoexecNotice& noexec;
};

// What the verification pass found: the entries to fetch again, the files it found whole
// (by key), and what it read.
struct Verification {
    std::vector<PlannedFile> repairs;
    std::unordered_map<std::string, VerifiedFile> whole;
    HashTally read;
};

// The verification pass: "Verifying files..." and its steps on `record`, a line for each
// file found damaged, and the entries to fetch again, all in the manifest's order while the
// files are hashed on every core. A file still as this run wrote it, or as the plan found
// it, is not read again.
Verification find_repairs(const Installation& at, UpdateStatus& record);

} // namespace vxr::update
