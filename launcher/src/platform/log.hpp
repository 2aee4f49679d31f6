#pragma once
// Diagnostics: one line per call, written with a single write to standard error and, when
// the log file is open, a single write of the same bytes to the file, so lines from several
// threads never interleave. Never pass a token, password or secret.
//
// A launcher started from the desktop menu has no terminal: the log file
// ($XDG_STATE_HOME/vexara/launcher.log) keeps what it said, and the previous run's file as
// launcher.log.1.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::platform {

// Control characters in `line` are written escaped (see `escape_controls`), so a line is
// always exactly one line; the line feed that ends it is added here.
void log_line(std::string_view line);

// A peer's error body may echo what its request sent. Every occurrence in `text` of one of
// `secrets` (the password, token or secret that request carried), as sent or as a JSON
// string carries it, becomes "[redacted]", so the text can be logged or shown. Empty
// secrets are skipped.
std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets);

// Where the log file belongs, from the values of XDG_STATE_HOME and HOME (null when unset).
// An empty or relative XDG_STATE_HOME counts as unset, as the XDG base-directory rules
// say; without it the file goes under HOME/.local/state. Nothing when neither gives an
// absolute folder.
std::optional<std::filesystem::path> log_file_path(const char* xdg_state_home, const char* home);

// Keeps the previous run's file as `path` + ".1", replacing the one before it. No file at
// `path` is not an error.
Result<Unit> rotate_log_file(const std::filesystem::path& path);

// Creates the missing folders of `path` (mode 0700), rotates the previous file and opens a
// new one (mode 0600) that every later log line also goes to. On failure the log keeps
// going to standard error alone.
Result<Unit> open_log_file(const std::filesystem::path& path);

// Stops writing to the log file (tests open several in one process).
void close_log_file();

// Process start: opens the log file that the environment names, or says once on standard
// error why there is none.
void start_log_file();

} // namespace vxr::platform
