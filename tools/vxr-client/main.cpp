// vxr-client: stands in for the game client on development machines. It takes the command
// line the launcher passes, renews its ticket once through the launcher's loopback endpoint
// when it was given one, "plays" for a few seconds and exits, which ends the launcher.
//
// It never prints the ticket or the refresh secret, only their presence.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace {

constexpr std::string_view kUsage =
    "usage: vxr-client --ticket TICKET --server SERVER\n"
    "                  [--refresh-port PORT --refresh-secret SECRET] [--play-seconds N]\n"
    "The environment variable VXR_CLIENT_PLAY_SECONDS overrides --play-seconds (default 5).\n";

std::optional<long> number(std::string_view text, long max) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

int usage_error(std::string_view text) {
    std::cerr << "vxr-client: " << text << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> ticket, server, port_text, secret, play_text;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        std::optional<std::string>* target = nullptr;
        if (arg == "--ticket")
            target = &ticket;
        else if (arg == "--server")
            target = &server;
        else if (arg == "--refresh-port")
            target = &port_text;
        else if (arg == "--refresh-secret")
            target = &secret;
        else if (arg == "--play-seconds")
            target = &play_text;
        else
            return usage_error("unknown argument " + std::string(arg));
        if (i + 1 >= argc)
            return usage_error(std::string(arg) + " needs a value");
        *target = argv[++i];
    }
    if (!ticket || !server)
        return usage_error("--ticket and --server are required");
    if (port_text.has_value() != secret.has_value())
        return usage_error("--refresh-port and --refresh-secret go together");

    if (const char* env = std::getenv("VXR_CLIENT_PLAY_SECONDS"))
        play_text = env;
    long play_seconds = 5;
    if (play_text) {
        auto value = number(*play_text, 86400);
        if (!value)
            return usage_error("play seconds must be a whole number from 0 to 86400");
        play_seconds = *value;
    }
    std::optional<long> port;
    if (port_text) {
        port = number(*port_text, 65535);
        if (!port || *port == 0)
            return usage_error("--refresh-port must be a port number");
    }

    std::printf("vxr-client: connected to %s with a ticket of %zu characters\n", server->c_str(),
                ticket->size());
    std::fflush(stdout);

    if (port) {
        httplib::Client launcher("127.0.0.1", static_cast<int>(*port));
        launcher.set_connection_timeout(5);
        launcher.set_read_timeout(60); // the launcher renews tokens before it answers
        httplib::Headers headers{{"Authorization", "Bearer " + *secret}};
        auto result = launcher.Post("/refresh", headers, "", "application/json");
        if (result)
            std::printf("vxr-client: ticket refresh answered %d\n", result->status);
        else
            std::printf("vxr-client: ticket refresh failed: %s\n",
                        httplib::to_string(result.error()).c_str());
        std::fflush(stdout);
    }

    std::this_thread::sleep_for(std::chrono::seconds(play_seconds));
    std::printf("vxr-client: leaving the game\n");
    return 0;
}
