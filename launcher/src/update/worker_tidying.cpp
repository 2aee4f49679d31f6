// Tidying the installation around a run: files the release deleted, packed data it no
// longer names, and partial downloads no planned file will continue.

#include <dirent.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "update/worker_run.hpp"

namespace vxr::update {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// The names in a directory below the installation directory, read from its descriptor.
std::vector<std::string> names_in(const platform::Fd& dir) {
    std::vector<std::string> names;
    const int fd = ::dup(dir.get());
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

} // namespace

// As files only; a directory or any other error is left alone, silently. A link is removed
// as a name, and a link on the way stops the deletion, so nothing outside is touched. The
// launcher's own files are never a release's to retire.
void retire_deleted_files(const WorkerRun& run) {
    for (const auto& key : run.manifest.deleted_files) {
        if (!may_retire(key))
            continue;
        platform::Beneath at;
        if (platform::open_parent_beneath(run.install_dir, fs::path(key),
                                          platform::MissingDirs::Fail, at))
            continue;
        (void)::unlinkat(at.dir.get(), at.leaf.c_str(), 0); // left in place if it cannot go
    }
}

// *.dat files in packed/ that the manifest no longer names. A packed/ that is a link is not
// ours to sweep.
void sweep_stale_packed_data(const WorkerRun& run) {
    platform::Fd packed;
    if (platform::open_dir_beneath(run.install_dir, "packed", packed))
        return;
    for (const auto& name : names_in(packed)) {
        if (fs::path(name).extension() != ".dat")
            continue;
        const std::string rel = "packed/" + platform::sanitize_utf8(name);
        if (run.manifest.files.contains(rel))
            continue;
        log_line(fmt::format("Removing stale file: {}", rel));
        (void)::unlinkat(packed.get(), name.c_str(), 0); // retried at the next launch if it stays
    }
}

// Partial downloads that no planned entry will continue (a file since updated, a release
// since replaced, a run killed before the rename) and records' temporaries: whatever a run
// that ended early left beside the files it was writing.
void sweep_leftover_partials(const WorkerRun& run) {
    std::set<std::string> kept; // "dir/name" of the partial files this run may resume
    std::set<std::string> dirs{""};
    auto plan = [&](const std::string& relative, const std::string& hash) {
        const fs::path rel(relative);
        const std::string part = transfer::partial_file_name(rel.filename().string(), hash);
        kept.insert((rel.parent_path() / part).string());
        kept.insert((rel.parent_path() / (part + ".validator")).string());
    };
    for (const auto& f : run.game_files)
        plan(f.key, f.info.hash);
    for (const auto& f : run.launcher_files)
        plan(std::string(kStagedLauncher), f.info.hash);
    for (const auto& [key, info] : run.manifest.files)
        if (key_stays_inside(key) && !run.refused.contains(key))
            dirs.insert(fs::path(key).parent_path().string());
    for (const auto& dir : dirs) {
        platform::Fd fd;
        if (platform::open_dir_beneath(run.install_dir, dir, fd))
            continue;
        for (const auto& name : names_in(fd))
            if (transfer::is_partial_file_name(name) &&
                !kept.contains((fs::path(dir) / name).string()))
                (void)::unlinkat(fd.get(), name.c_str(), 0);
    }
}

} // namespace vxr::update
