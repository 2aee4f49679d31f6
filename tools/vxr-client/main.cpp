// vxr-client: stands in for the game client on development machines. It takes the command
// line the launcher passes, renews its ticket once through the launcher's loopback endpoint
// when it was given one, "plays" for a few seconds and exits, which ends the launcher.
//
// A game server would check the ticket with the back end; when VXR_CLIENT_TICKET_CHECK_URL
// names the back end's session address, the stand-in does that check itself, for its first
// ticket and for the renewed one.
//
// It never prints the ticket or the refresh secret, only their presence.

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view kUsage =
    "usage: vxr-client --ticket TICKET --server SERVER\n"
    "                  [--refresh-port PORT --refresh-secret SECRET] [--play-seconds N]\n"
    "The environment variable VXR_CLIENT_PLAY_SECONDS overrides --play-seconds (default 5);\n"
    "VXR_CLIENT_TICKET_CHECK_URL (http://host:port/path) has each ticket checked there.\n";

constexpr long kDefaultPlaySeconds = 5;
constexpr long kMaxPlaySeconds = 86400;
constexpr long kMaxPort = 65535;
// Nine digits stay far below the limits of a long; every accepted value has fewer.
constexpr std::size_t kMaxDigits = 9;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The launcher renews tokens before it answers.
constexpr auto kRefreshTimeout = std::chrono::seconds(60);

std::optional<long> number(std::string_view text, long max) {
    if (text.empty() || text.size() > kMaxDigits)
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

// Posts {"ticket": TICKET} to the back end's session address, as a game server would, and
// says whether it was accepted. The address is http://host:port/path.
void check_ticket(std::string_view url, const std::string& ticket, std::string_view which) {
    constexpr std::string_view kScheme = "http://";
    const auto path = url.find('/', kScheme.size());
    if (!url.starts_with(kScheme) || path == std::string_view::npos) {
        std::printf("vxr-client: cannot check tickets at %.*s\n", static_cast<int>(url.size()),
                    url.data());
        return;
    }
    httplib::Client backend(std::string(url.substr(0, path)));
    backend.set_connection_timeout(kConnectTimeout);
    backend.set_read_timeout(kConnectTimeout);
    std::string body;
    try {
        // Replacing, not throwing, on a ticket that is not UTF-8: the back end then refuses it.
        body = nlohmann::json{{"ticket", ticket}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        std::printf("vxr-client: cannot send the %.*s ticket\n", static_cast<int>(which.size()),
                    which.data());
        return;
    }
    auto result = backend.Post(std::string(url.substr(path)), body, "application/json");
    if (result && result->status == 200)
        std::printf("vxr-client: the back end accepted the %.*s ticket\n",
                    static_cast<int>(which.size()), which.data());
    else if (result)
        std::printf("vxr-client: the back end refused the %.*s ticket (%d)\n",
                    static_cast<int>(which.size()), which.data(), result->status);
    else
        std::printf("vxr-client: the back end could not check the %.*s ticket: %s\n",
                    static_cast<int>(which.size()), which.data(),
                    httplib::to_string(result.error()).c_str());
    std::fflush(stdout);
}

// The ticket in a refresh answer, {"ticket": "..."}; empty when there is none.
std::string ticket_of(const std::string& body) {
    try {
        const auto json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_object() && json.contains("ticket") && json["ticket"].is_string())
            return json["ticket"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

// Asks the launcher's ticket-refresh endpoint for a new ticket, once, and has it checked when
// CHECK_URL is set.
void renew_ticket(long port, const std::string& secret, const char* check_url) {
    httplib::Client launcher("127.0.0.1", static_cast<int>(port));
    launcher.set_connection_timeout(kConnectTimeout);
    launcher.set_read_timeout(kRefreshTimeout);
    httplib::Headers headers{{"Authorization", "Bearer " + secret}};
    auto result = launcher.Post("/refresh", headers, "", "application/json");
    if (!result) {
        std::printf("vxr-client: ticket refresh failed: %s\n",
                    httplib::to_string(result.error()).c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("vxr-client: ticket refresh answered %d\n", result->status);
    std::fflush(stdout);
    const std::string renewed = result->status == 200 ? ticket_of(result->body) : "";
    if (check_url != nullptr && *check_url != '\0' && !renewed.empty())
        check_ticket(check_url, renewed, "renewed");
}

int usage_error(std::string_view text) {
    std::cerr << "vxr-client: " << text << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    enum : int { kTicket = 256, kServer, kRefreshPort, kRefreshSecret, kPlaySeconds };
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"ticket", required_argument, nullptr, kTicket},
        {"server", required_argument, nullptr, kServer},
        {"refresh-port", required_argument, nullptr, kRefreshPort},
        {"refresh-secret", required_argument, nullptr, kRefreshSecret},
        {"play-seconds", required_argument, nullptr, kPlaySeconds},
        {nullptr, 0, nullptr, 0},
    };
    // "-": a stray word comes back in place, as option 1, so the first problem in command-line
    // order is the one reported; ":": a missing value is ours to report, as ':'.
    constexpr const char* kShortOptions = "-:h";

    std::optional<std::string> ticket, server, port_text, secret, play_text;
    for (;;) {
        const int at = optind; // the word being read
        const int opt = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
        case 'h': std::cout << kUsage; return 0;
        case kTicket: ticket = optarg; break;
        case kServer: server = optarg; break;
        case kRefreshPort: port_text = optarg; break;
        case kRefreshSecret: secret = optarg; break;
        case kPlaySeconds: play_text = optarg; break;
        case ':': return usage_error(std::string(argv[at]) + " needs a value");
        default: return usage_error("unknown argument " + std::string(argv[at]));
        }
    }
    if (optind < argc) // after "--"
        return usage_error("unknown argument " + std::string(argv[optind]));
    if (!ticket || !server)
        return usage_error("--ticket and --server are required");
    if (port_text.has_value() != secret.has_value())
        return usage_error("--refresh-port and --refresh-secret go together");

    if (const char* env = std::getenv("VXR_CLIENT_PLAY_SECONDS"))
        play_text = env;
    long play_seconds = kDefaultPlaySeconds;
    if (play_text) {
        auto value = number(*play_text, kMaxPlaySeconds);
        if (!value)
            return usage_error("play seconds must be a whole number from 0 to 86400");
        play_seconds = *value;
    }
    std::optional<long> port;
    if (port_text) {
        port = number(*port_text, kMaxPort);
        if (!port || *port == 0)
            return usage_error("--refresh-port must be a port number");
    }

    std::printf("vxr-client: connected to %s with a ticket of %zu characters\n", server->c_str(),
                ticket->size());
    std::fflush(stdout);
    const char* check_url = std::getenv("VXR_CLIENT_TICKET_CHECK_URL");
    if (check_url != nullptr && *check_url != '\0')
        check_ticket(check_url, *ticket, "first");

    if (port)
        renew_ticket(*port, *secret, check_url);

    std::this_thread::sleep_for(std::chrono::seconds(play_seconds));
    std::printf("vxr-client: leaving the game\n");
    return 0;
}
