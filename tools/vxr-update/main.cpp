// vxr-update: brings an installation directory up to date exactly as the launcher does at
// start, printing each new status caption on standard output. The worker's own narration
// goes to standard error as usual.
//
// One writer per installation: while a launcher or another vxr-update holds the
// installation, it waits for that one to end, or with --no-wait ends at once.
//
// With --verify it reads every byte of the installation, as the launcher's "Verify and repair
// files" does, instead of trusting the files its record of verified files vouches for.
//
// Exit status: 0 when the installation ends ready ("Ready to play!" or a staged launcher
// update), 1 otherwise, 2 for a usage error, 3 when --no-wait found the installation in use.

#include <getopt.h>

#include <filesystem>
#include <system_error>

#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "deployment.hpp"
#include "platform/encoding.hpp"
#include "platform/install_lock.hpp"
#include "transfer/transfer_gate.hpp"
#include "update/update_worker.hpp"

namespace {

using namespace vxr;

constexpr int kExitReady = 0;
constexpr int kExitNotReady = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;

constexpr std::string_view kUsage =
    "usage: vxr-update --install-dir DIR --update-url URL [--fallback-url URL]\n"
    "                  [--public-key HEX] [--allow-unsigned] [--no-wait] [--verify]\n"
    "                  [--limit-rate RATE]   (bytes a second, or with K, M or G: 4M)\n";

enum OptionId : int {
    kHelp = 'h',
    // Long-only options, numbered above every character.
    kInstallDir = 256,
    kUpdateUrl,
    kFallbackUrl,
    kPublicKey,
    kAllowUnsigned,
    kNoWait,
    kLimitRate,
    kVerify,
};

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"install-dir", required_argument, nullptr, kInstallDir},
    {"update-url", required_argument, nullptr, kUpdateUrl},
    {"fallback-url", required_argument, nullptr, kFallbackUrl},
    {"public-key", required_argument, nullptr, kPublicKey},
    {"allow-unsigned", no_argument, nullptr, kAllowUnsigned},
    {"no-wait", no_argument, nullptr, kNoWait},
    {"limit-rate", required_argument, nullptr, kLimitRate},
    {"verify", no_argument, nullptr, kVerify},
    {nullptr, 0, nullptr, 0},
};

// "-" hands back every other word in order (so it is reported where it stands), ":" reports
// a missing value instead of printing getopt's own message.
constexpr const char* kShortOptions = "-:h";

struct Arguments {
    std::optional<std::string> install_dir, update_url, fallback_url, public_key, limit_rate;
    bool allow_unsigned = false;
    bool no_wait = false;
    bool verify = false;
};

int usage_error(std::string_view text) {
    std::cerr << "vxr-update: " << text << "\n" << kUsage;
    return kExitUsage;
}

// getopt_long would also take "--name=value", abbreviated names and bundled short options;
// the tool accepts each option only as the usage spells it.
bool spelled_as_listed(std::string_view word, int id) {
    if (id == kHelp && word == "-h")
        return true;
    for (const option& o : kOptions)
        if (o.name != nullptr && o.val == id)
            return word.starts_with("--") && word.substr(2) == o.name;
    return false;
}

// The arguments, or the exit status to end with (help or a usage error).
std::expected<Arguments, int> parse_arguments(int argc, char** argv) {
    Arguments args;
    opterr = 0;
    for (;;) {
        const int at = optind; // the word getopt_long reads next
        const int id = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        // Only "--" ends the words early; it is no option of ours either.
        if (id == -1 && at >= argc)
            return args;
        const std::string word = argv[at];
        if (id == ':' && spelled_as_listed(word, optopt))
            return std::unexpected(usage_error(word + " needs a value"));
        if (!spelled_as_listed(word, id))
            return std::unexpected(usage_error("unknown argument " + word));
        switch (id) {
        case kHelp: std::cout << kUsage; return std::unexpected(kExitReady);
        case kAllowUnsigned: args.allow_unsigned = true; break;
        case kNoWait: args.no_wait = true; break;
        case kVerify: args.verify = true; break;
        case kInstallDir: args.install_dir = optarg; break;
        case kUpdateUrl: args.update_url = optarg; break;
        case kFallbackUrl: args.fallback_url = optarg; break;
        case kPublicKey: args.public_key = optarg; break;
        case kLimitRate: args.limit_rate = optarg; break;
        }
    }
}

std::string without_trailing_slash(std::string url) {
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    return url;
}

// The compiled configuration with the arguments applied, or the usage error's exit status.
std::expected<update::UpdateConfig, int> make_config(const Arguments& args) {
    if (!args.install_dir || args.install_dir->empty())
        return std::unexpected(usage_error("--install-dir is required"));
    if (!args.update_url || args.update_url->empty())
        return std::unexpected(usage_error("--update-url is required"));

    update::UpdateConfig config = deployment::compiled_update_config();
    config.unsigned_manifests = args.allow_unsigned ? update::UnsignedManifests::AcceptWithWarning
                                                    : update::UnsignedManifests::Refuse;
    config.install_dir = *args.install_dir;
    config.verify = args.verify ? update::Verify::Everything : update::Verify::WhatChanged;
    config.update_base_url = without_trailing_slash(*args.update_url);
    config.update_fallback_url =
        without_trailing_slash(args.fallback_url.value_or(*args.update_url));
    if (args.public_key) {
        auto bytes = platform::hex_decode(*args.public_key);
        if (!bytes || bytes->size() != config.public_key.size())
            return std::unexpected(usage_error("--public-key must be 64 hexadecimal digits"));
        std::copy(bytes->begin(), bytes->end(), config.public_key.begin());
    }
    return config;
}

int exit_status(update::UpdateOutcome outcome) {
    switch (outcome) {
    case update::UpdateOutcome::Ready:
    case update::UpdateOutcome::RestartRequired: return kExitReady;
    case update::UpdateOutcome::FilesFailed:
    case update::UpdateOutcome::Offline:
    case update::UpdateOutcome::NoSpace:
    case update::UpdateOutcome::NoInstallDir: return kExitNotReady;
    }
    return kExitNotReady;
}

// The installation's lock for the rest of the process, or the exit status to end with. The
// folder is made first, as the run would make it, so that there is something to lock. A
// file system without such locks is said once and the run goes on, as before locks.
std::expected<std::optional<platform::InstallLock>, int> hold_installation(const std::string& dir,
                                                                           bool no_wait) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto lock = platform::lock_installation(dir, platform::LockWait::NoWait);
    if (lock && !*lock) {
        const std::string busy =
            "vxr-update: " + dir + " is in use by another launcher or vxr-update";
        if (no_wait) {
            std::cerr << busy << "\n";
            return std::unexpected(kExitBusy);
        }
        std::cerr << busy << "; waiting for it to finish\n" << std::flush;
        lock = platform::lock_installation(dir, platform::LockWait::Wait);
    }
    if (!lock) {
        std::cerr << "vxr-update: " << lock.error() << "; going on without the lock\n";
        return std::nullopt;
    }
    return std::move(*lock);
}

void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const auto args = parse_arguments(argc, argv);
    if (!args)
        return args.error();
    const auto config = make_config(*args);
    if (!config)
        return config.error();
    auto limit = transfer::parse_rate_limit(args->limit_rate.value_or("0"));
    if (!limit)
        return usage_error("--limit-rate: " + limit.error());
    const auto held = hold_installation(*args->install_dir, args->no_wait);
    if (!held)
        return held.error();

    std::string last_caption;
    auto status = update::make_update_status([&](const update::StatusSnapshot& s) {
        if (s.status != last_caption) {
            last_caption = s.status;
            print_line(s.status);
        }
    });
    // One limit for every transfer of the run together, as the launcher's own.
    transfer::TransferGate gate;
    gate.set_limit(*limit);
    update::WorkerOptions options;
    options.download.gate = &gate;
    const update::UpdateOutcome outcome = update::run_update_worker(status, *config, options);

    if (const auto error = status->snapshot().error)
        std::cerr << "vxr-update: " << *error << "\n";
    return exit_status(outcome);
}
