// vxr-update: brings an installation directory up to date exactly as the launcher does at
// start, printing each new status caption on standard output. The worker's own narration
// goes to standard error as usual.
//
// Exit status: 0 when the installation ends ready ("Ready to play!" or a staged launcher
// update), 1 otherwise, 2 for a usage error.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.hpp"
#include "update/update_worker.hpp"

namespace {

using namespace vxr;

constexpr std::string_view kUsage =
    "usage: vxr-update --install-dir DIR --update-url URL [--fallback-url URL]\n"
    "                  [--public-key HEX] [--allow-unsigned]\n";

int usage_error(std::string_view text) {
    std::cerr << "vxr-update: " << text << "\n" << kUsage;
    return 2;
}

std::string without_trailing_slash(std::string url) {
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    return url;
}

void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    update::UpdateConfig config = update::compiled_update_config();
    config.unsigned_manifests = update::UnsignedManifests::Refuse;
    std::optional<std::string> install_dir, update_url, fallback_url, public_key;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--allow-unsigned") {
            config.unsigned_manifests = update::UnsignedManifests::AcceptWithWarning;
            continue;
        }
        std::optional<std::string>* target = nullptr;
        if (arg == "--install-dir")
            target = &install_dir;
        else if (arg == "--update-url")
            target = &update_url;
        else if (arg == "--fallback-url")
            target = &fallback_url;
        else if (arg == "--public-key")
            target = &public_key;
        else
            return usage_error("unknown argument " + std::string(arg));
        if (i + 1 >= args.size())
            return usage_error(std::string(arg) + " needs a value");
        *target = std::string(args[++i]);
    }
    if (!install_dir || install_dir->empty())
        return usage_error("--install-dir is required");
    if (!update_url || update_url->empty())
        return usage_error("--update-url is required");

    config.install_dir = *install_dir;
    config.update_base_url = without_trailing_slash(*update_url);
    config.update_fallback_url = without_trailing_slash(fallback_url.value_or(*update_url));
    if (public_key) {
        auto bytes = platform::hex_decode(*public_key);
        if (!bytes || bytes->size() != config.public_key.size())
            return usage_error("--public-key must be 64 hexadecimal digits");
        std::copy(bytes->begin(), bytes->end(), config.public_key.begin());
    }

    std::string last_caption;
    auto status = update::make_update_status([&](const update::StatusSnapshot& s) {
        if (s.status != last_caption) {
            last_caption = s.status;
            print_line(s.status);
        }
    });
    update::run_update_worker(status, config);

    const update::StatusSnapshot final = status->snapshot();
    if (final.error)
        std::cerr << "vxr-update: " << *final.error << "\n";
    const bool ok =
        final.status == "Ready to play!" || final.status == "Restart required to complete update";
    return ok ? 0 : 1;
}
