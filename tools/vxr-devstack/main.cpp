// vxr-devstack: the three services the launcher talks to, reduced to what a development
// machine needs, in one HTTP server on the loopback interface:
//
//   /update/...           update server: news.txt, manifest.json, files/<path> of a release
//   /update-fallback/...  the same manifest, as the fallback address
//   /backend/auth/...     game back end: e-mail and password sign-in, display name, tickets
//   /oidc/...             identity provider: authorization page, token endpoint, enrollment
//
// Everything is kept in memory and forgotten at exit. One demo account exists; its
// credentials are command-line options because they are demo data, not secrets.
//
// Sections: [options] [state] [update server] [back end] [identity provider] [main]

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account/pkce.hpp"
#include "platform/encoding.hpp"
#include "platform/random.hpp"
#include "platform/url.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// [options]

constexpr std::string_view kUsage =
    "usage: vxr-devstack --release DIR [--port N] [--account EMAIL] [--password PASSWORD]\n"
    "\n"
    "The launcher's local development stack: update server, game back end and identity\n"
    "provider on http://127.0.0.1:N (default 8470; 0 picks a free port, printed at start).\n"
    "\n"
    "  --release DIR        published release: news.txt, manifest.json, files/...\n"
    "  --port N             listening port on 127.0.0.1\n"
    "  --account EMAIL      the demo account's e-mail (default demo@vexara.local)\n"
    "  --password PASSWORD  the demo account's password (default vexara)\n"
    "\n"
    "The account and its password are demo data of a development stack, not a secret;\n"
    "tokens and tickets are random, kept in memory and lost when the server stops.\n";

// Both the authorization page and the token endpoint require this client id, and the id token
// names it as its audience.
constexpr std::string_view kClientId = "vxr-launcher";
constexpr std::string_view kDisplayName = "Wanderer";
// Used twice: for the server's own expiry check and for the 3600 seconds announced to the client.
constexpr auto kAccessLifetime = 1h;
constexpr int kDefaultPort = 8470;
constexpr long kMaxPort = 65535;
// Five digits are enough for 65535 and keep the later conversion to int from overflowing.
constexpr std::size_t kMaxPortDigits = 5;
// Random bytes behind each token, code, request id and the fake token signature.
constexpr std::size_t kTokenBytes = 32;
// RFC 7636: verifiers of 43 to 128 characters; an S256 challenge is 43 characters.
constexpr std::size_t kMinVerifier = 43;
constexpr std::size_t kMaxVerifier = 128;
// A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64 needs 43
// characters.
constexpr std::size_t kChallengeLength = 43;

struct Options {
    int port = kDefaultPort;
    fs::path release;
    std::string account = "demo@vexara.local";
    std::string password = "vexara";
};

// Gives nothing after it has printed the reason, and main then exits with 2. Asking for help ends
// the process here with 0. When an option is repeated, the last value wins.
std::optional<Options> parse_options(int argc, char** argv) {
    // Starting at 256 keeps these values clear of the characters and the 1 that getopt_long also
    // returns.
    enum : int { kPort = 256, kRelease, kAccount, kPassword };
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"port", required_argument, nullptr, kPort},
        {"release", required_argument, nullptr, kRelease},
        {"account", required_argument, nullptr, kAccount},
        {"password", required_argument, nullptr, kPassword},
        {nullptr, 0, nullptr, 0},
    };
    // "-": a stray word comes back in place, as option 1, so the first problem in command-line
    // order is the one reported; ":": a missing value is ours to report, as ':'.
    constexpr const char* kShortOptions = "-:h";

    // Every option takes a value, so a word we do not know is first missing its value.
    auto refuse = [&](int at) {
        // "foo" as the last word is reported as missing its value, while "foo bar" makes foo an
        // unknown option.
        if (at + 1 >= argc)
            std::cerr << "vxr-devstack: " << argv[at] << " needs a value\n" << kUsage;
        else
            std::cerr << "vxr-devstack: unknown option " << argv[at] << "\n" << kUsage;
        return std::nullopt;
    };

    Options options;
    // Kept apart from the path itself, so an empty --release value counts as given and fails
    // later, in main's directory check.
    bool have_release = false;
    for (;;) {
        // Must be read before the call, which moves optind on. The leading "-" in the short
        // options stops getopt from reordering the words, so this index still points at the word
        // in question.
        const int at = optind; // the word being read
        const int opt = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
        case 'h': std::cout << kUsage; std::exit(0);
        case kPort: {
            char* end = nullptr;
            long port = std::strtol(optarg, &end, 10);
            // The first two tests refuse an empty value and trailing text such as "80x". A number
            // too large for long comes back as LONG_MAX and fails the range test.
            if (*optarg == '\0' || *end != '\0' || port < 0 || port > kMaxPort) {
                std::cerr << "vxr-devstack: --port must be a number from 0 to 65535\n";
                return std::nullopt;
            }
            options.port = static_cast<int>(port);
            break;
        }
        case kRelease:
            options.release = optarg;
            have_release = true;
            break;
        case kAccount: options.account = optarg; break;
        case kPassword: options.password = optarg; break;
        case ':':
            std::cerr << "vxr-devstack: " << argv[at] << " needs a value\n" << kUsage;
            return std::nullopt;
        default: return refuse(at);
        }
    }
    if (optind < argc) // after "--"
        return refuse(optind);
    if (!have_release) {
        std::cerr << "vxr-devstack: --release is required\n" << kUsage;
        return std::nullopt;
    }
    return options;
}

// [state]

std::string random_token() {
    // 32 random bytes become 43 characters. The URL-safe alphabet without padding lets a token
    // stand in a query string or an HTML attribute unescaped, which the Approve link relies on.
    return vxr::platform::base64_encode(vxr::platform::random_bytes(kTokenBytes),
                                        vxr::platform::Base64Alphabet::UrlSafe,
                                        vxr::platform::Base64Padding::None);
}

std::string b64url(std::string_view bytes) {
    return vxr::platform::base64_encode(bytes, vxr::platform::Base64Alphabet::UrlSafe,
                                        vxr::platform::Base64Padding::None);
}

// Filled only after authorize has accepted the parameters, so the redirect URI stored here has
// already passed loopback_redirect.
struct AuthorizationRequest { // waiting for the user's approval
    std::string redirect_uri;
    std::string state;
    std::string challenge;
};

// Carries over what the token endpoint must compare: the redirect URI has to be repeated exactly,
// and the challenge has to match the verifier.
struct CodeGrant { // an issued authorization code, until it is exchanged once
    std::string redirect_uri;
    std::string challenge;
};

// Tokens live in maps behind one lock; handlers run on httplib's worker threads.
class Store {
  public:
    explicit Store(std::string account) : account_(std::move(account)) {}

    // Called after a password login, a code exchange and a refresh, so the three give the same
    // kind of answer. The lock is held throughout; id_token runs under it and must not lock again,
    // because the mutex is not recursive.
    json issue_tokens() {
        std::lock_guard lock(mutex_);
        std::string access = random_token(), refresh = random_token();
        // The steady clock keeps a change of the system time from shortening or extending a
        // token's life.
        access_[access] = std::chrono::steady_clock::now() + kAccessLifetime;
        refresh_.emplace(refresh, true);
        return {{"access_token", access},
                {"token_type", "Bearer"},
                {"refresh_token", refresh},
                {"expires_in", std::chrono::seconds(kAccessLifetime).count()},
                {"id_token", id_token()}};
    }

    bool access_valid(const std::string& token) {
        std::lock_guard lock(mutex_);
        // An unknown token and an expired one give the same answer. The entry stays in the map, so
        // an access token can be used repeatedly until its hour is over.
        auto it = access_.find(token);
        return it != access_.end() && std::chrono::steady_clock::now() < it->second;
    }

    // Rotation: a refresh token works once.
    bool take_refresh(const std::string& token) {
        std::lock_guard lock(mutex_);
        // Looking up and removing are one step under the lock, so of two simultaneous requests
        // with the same token only one gets true.
        return refresh_.erase(token) == 1;
    }

    std::string add_request(AuthorizationRequest request) {
        std::lock_guard lock(mutex_);
        std::string id = random_token();
        // The id is the only handle on the waiting request: it goes into the Approve link and
        // comes back to take_request.
        requests_[id] = std::move(request);
        return id;
    }

    std::optional<AuthorizationRequest> take_request(const std::string& id) {
        std::lock_guard lock(mutex_);
        // Extracting removes the entry and hands over its value in one step. A second click on the
        // same Approve link therefore finds nothing.
        auto node = requests_.extract(id);
        if (node.empty())
            return std::nullopt;
        return std::move(node.mapped());
    }

    std::string add_code(CodeGrant grant) {
        std::lock_guard lock(mutex_);
        std::string code = random_token();
        codes_[code] = std::move(grant);
        return code;
    }

    std::optional<CodeGrant> take_code(const std::string& code) {
        std::lock_guard lock(mutex_);
        // As with requests, the grant leaves the map when it is read, so a code cannot be
        // exchanged twice.
        auto node = codes_.extract(code);
        if (node.empty())
            return std::nullopt;
        return std::move(node.mapped());
    }

  private:
    // JWT-shaped so the launcher can read a name from it; unsigned, like everything here.
    std::string id_token() const {
        // The claims need calendar time, in seconds since the epoch, unlike the steady clock
        // behind the access check.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        json header = {{"alg", "none"}, {"typ", "JWT"}};
        json claims = {{"iss", "vxr-devstack"},
                       {"aud", kClientId},
                       {"sub", "demo"},
                       {"email", account_},
                       {"preferred_username", kDisplayName},
                       {"iat", now},
                       {"exp", now + std::chrono::seconds(kAccessLifetime).count()}};
        // Three base64url parts joined by dots: header, claims, and random bytes where a signature
        // would be. Nothing can be verified from the third part, which matches the "none" in the
        // header.
        return b64url(header.dump()) + "." + b64url(claims.dump()) + "." +
               b64url(vxr::platform::random_bytes(kTokenBytes));
    }

    // Guards the four maps below. The account is set in the constructor and not changed
    // afterwards.
    std::mutex mutex_;
    std::string account_;
    std::map<std::string, std::chrono::steady_clock::time_point> access_;
    // Only the presence of a key counts; the bool is not consulted.
    std::map<std::string, bool> refresh_;
    std::map<std::string, AuthorizationRequest> requests_;
    std::map<std::string, CodeGrant> codes_;
};

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Extracts the token from an Authorization header. A missing header, another scheme and an empty
// token all give nothing, which the handlers answer with 401. The scheme is compared with its
// capital B and one space.
std::optional<std::string> bearer(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!value.starts_with(scheme) || value.size() == scheme.size())
        return std::nullopt;
    return value.substr(scheme.size());
}

// Escapes text for element content and for quoted attributes; the single quote matters because the
// pages here use it around attributes. Output is not scanned again, so "<&" becomes "&lt;&amp;"
// and no escape is doubled.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Title and body are inserted as they are, so a caller must escape outside text before passing it
// in.
std::string page(std::string_view title, std::string_view body) {
    return fmt::format("<!doctype html><html><head><meta charset='utf-8'><title>{0}</title></head>"
                       "<body style='font-family:sans-serif;max-width:36em;margin:48px auto;'>"
                       "<h2>{0}</h2>{1}</body></html>",
                       title, body);
}

// [update server]

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    // Refuses directories and other special files before opening. The error-code form makes a
    // missing path an ordinary "no" instead of an exception.
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A relative path that stays below its root: no absolute path, no "..", no empty or "."
// components (httplib has already percent-decoded it), and no symbolic link leading out.
std::optional<fs::path> inside(const fs::path& root, std::string_view rel) {
    // Backslashes are refused outright and not treated as separators. A NUL must go as well, since
    // the system calls would end the path there.
    if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
        rel.find('\0') != std::string_view::npos)
        return std::nullopt;
    // A trailing slash yields an empty last component, so "maps/" is refused here.
    for (const auto& part : fs::path(rel)) {
        if (part == ".." || part == "." || part.empty())
            return std::nullopt;
    }
    std::error_code ec;
    // Both sides must be resolved before they are compared. If the root itself were reached
    // through a symbolic link, the resolved file would otherwise not appear to lie below it.
    fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    // Resolves the links in the part that exists and accepts a missing tail. A file that does not
    // exist can therefore get through here and becomes a 404 in serve_file.
    fs::path real = fs::weakly_canonical(root / rel, ec);
    if (ec)
        return std::nullopt;
    // Compares whole components, not characters: with the root /srv/files, the path
    // /srv/files-old/x differs at the second component, although it begins with the same text.
    auto [root_end, _] =
        std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end())
        return std::nullopt;
    return real;
}

void serve_file(httplib::Response& res, const std::optional<fs::path>& path,
                const char* content_type) {
    // A refused path, a missing file and one that cannot be opened end in the same 404, so the
    // answer does not tell them apart. The file is read into memory whole before it is sent.
    std::optional<std::string> bytes = path ? read_file(*path) : std::nullopt;
    if (!bytes) {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content(*bytes, content_type);
}

void add_update_server(httplib::Server& server, const fs::path& release) {
    // The handlers keep their own copy of the release path and read the file on each request, so a
    // newly published file is served without a restart.
    server.Get("/update/news.txt", [release](const httplib::Request&, httplib::Response& res) {
        serve_file(res, release / "news.txt", "text/plain; charset=utf-8");
    });
    // One handler body serves both addresses, so the fallback cannot drift from the main manifest.
    for (const char* route : {"/update/manifest.json", "/update-fallback/manifest.json"}) {
        server.Get(route, [release](const httplib::Request&, httplib::Response& res) {
            serve_file(res, release / "manifest.json", "application/json");
        });
    }
    server.Get(R"(/update/files/(.+))",
               [release](const httplib::Request& req, httplib::Response& res) {
                   // This is the only route here that builds a path from request text, hence the
                   // detour through inside. The two fixed names above need none.
                   serve_file(res, inside(release / "files", req.matches[1].str()),
                              "application/octet-stream");
               });
}

// [back end]

void add_backend(httplib::Server& server, Store& store, const Options& options) {
    server.Post("/backend/auth/launcher-login",
                [&store, options](const httplib::Request& req, httplib::Response& res) {
                    // With exceptions turned off, malformed JSON becomes a discarded value, which
                    // the is_object test below turns into a plain 401.
                    json body = json::parse(req.body, nullptr, false);
                    // The order matters: value() throws on anything but an object, and a missing
                    // key yields null, which is no string. Only after these tests can the strings
                    // be fetched without an exception.
                    const bool ok = body.is_object() && body.value("email", json()).is_string() &&
                                    body.value("password", json()).is_string() &&
                                    body["email"].get<std::string>() == options.account &&
                                    body["password"].get<std::string>() == options.password;
                    if (!ok)
                        return send_json(res, 401, {{"detail", "Invalid credentials"}});
                    send_json(res, 200, store.issue_tokens());
                });

    server.Get("/backend/auth/me/characters", [&store](const httplib::Request& req,
                                                       httplib::Response& res) {
        auto token = bearer(req);
        // The token is dereferenced only when present. A missing, unknown or expired one leads to
        // the same 401.
        if (!token || !store.access_valid(*token))
            return send_json(res, 401, {{"detail", "Not authenticated"}});
        send_json(res, 200, {{"display_name", kDisplayName}, {"characters", json::array()}});
    });

    server.Post("/backend/auth/game-token",
                [&store](const httplib::Request& req, httplib::Response& res) {
                    auto token = bearer(req);
                    if (!token || !store.access_valid(*token))
                        return send_json(res, 401, {{"detail", "Invalid or expired access token"}});
                    // The ticket is not stored, so this server cannot recognise it later.
                    send_json(res, 200, {{"ticket", random_token()}});
                });
}

// [identity provider]

// Native clients redirect to a loopback listener on a port of their choosing.
bool loopback_redirect(std::string_view uri) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    constexpr std::string_view suffix = "/callback";
    if (!uri.starts_with(prefix) || !uri.ends_with(suffix))
        return false;
    std::string_view port = uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
    if (port.empty() || port.size() > kMaxPortDigits)
        return false;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    // At most five digits arrive here, so stoi neither throws nor overflows. Zero and values such
    // as 70000 are refused below.
    int value = std::stoi(std::string(port));
    return value > 0 && value <= kMaxPort;
}

// The sign-in page: checks the authorization request and offers an Approve link.
void authorize(Store& store, const Options& options, const httplib::Request& req,
               httplib::Response& res) {
    auto param = [&](const char* name) { return req.get_param_value(name); };
    // Holds the first failed check; while it stays empty the request is acceptable. Errors are
    // shown on this page and not sent to the redirect URI, which may be the very thing that
    // failed.
    std::string problem;
    if (param("response_type") != "code")
        problem = "response_type must be code";
    else if (param("client_id") != kClientId)
        problem = "unknown client_id";
    else if (!loopback_redirect(param("redirect_uri")))
        problem = "redirect_uri must be http://127.0.0.1:PORT/callback";
    else if (param("code_challenge_method") != "S256" ||
             param("code_challenge").size() != kChallengeLength)
        problem = "a PKCE S256 code_challenge is required";
    else if (param("state").empty())
        problem = "state is required";
    if (!problem.empty()) {
        res.status = 400;
        res.set_content(page("Sign-in request refused", "<p>" + html_escape(problem) + "</p>"),
                        "text/html; charset=utf-8");
        return;
    }
    std::string id =
        store.add_request({param("redirect_uri"), param("state"), param("code_challenge")});
    res.set_content(
        page("Vexara development sign-in",
             fmt::format("<p>The launcher asks to sign in as <b>{}</b> "
                         "(scope: {}).</p>"
                         "<p><a href='/oidc/approve?request={}' "
                         "style='padding:8px 24px;background:#5865f2;color:#fff;"
                         "text-decoration:none;border-radius:4px;'>Approve</a></p>",
                         html_escape(options.account), html_escape(param("scope")), id)),
        "text/html; charset=utf-8");
}

// Approve: a code for the request, back to the launcher's loopback listener.
void approve(Store& store, const httplib::Request& req, httplib::Response& res) {
    // Taking the request spends it. An unknown id, a reused one and one from before a restart all
    // lead to the "expired" page.
    auto request = store.take_request(req.get_param_value("request"));
    if (!request) {
        res.status = 400;
        res.set_content(page("Sign-in request expired", "<p>Start the sign-in again.</p>"),
                        "text/html; charset=utf-8");
        return;
    }
    // Only the redirect URI and the challenge move on to the grant; the state goes straight back
    // to the launcher in the redirect.
    std::string code = store.add_code({request->redirect_uri, request->challenge});
    // The state is the client's own text, so it is encoded to keep a character such as "&" from
    // starting another parameter.
    res.set_redirect(request->redirect_uri + "?code=" + vxr::platform::form_encode(code) +
                     "&state=" + vxr::platform::form_encode(request->state));
}

// The token endpoint: code exchange with PKCE, and refresh with rotation.
void exchange_token(Store& store, const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* name) { return req.get_param_value(name); };
    // One answer for every failed grant, so the client is not told whether the code, the redirect
    // URI or the verifier was wrong.
    const json invalid_grant = {{"error", "invalid_grant"}};
    if (param("client_id") != kClientId)
        return send_json(res, 400, {{"error", "invalid_client"}});
    const std::string grant_type = param("grant_type");
    if (grant_type == "authorization_code") {
        // Taken before checking: a code is spent by its first exchange, good or bad.
        auto grant = store.take_code(param("code"));
        // PKCE ties the exchange to whoever began the sign-in: the hash of this verifier must
        // equal the challenge stored with the code. The missing-grant test comes first because the
        // later ones dereference the grant.
        const std::string verifier = param("code_verifier");
        if (!grant || grant->redirect_uri != param("redirect_uri") ||
            verifier.size() < kMinVerifier || verifier.size() > kMaxVerifier ||
            vxr::account::code_challenge_s256(verifier) != grant->challenge)
            return send_json(res, 400, invalid_grant);
        return send_json(res, 200, store.issue_tokens());
    }
    if (grant_type == "refresh_token") {
        // The old refresh token is gone before the new pair is made, so a client must store the
        // new refresh token from each answer.
        if (!store.take_refresh(param("refresh_token")))
            return send_json(res, 400, invalid_grant);
        return send_json(res, 200, store.issue_tokens());
    }
    send_json(res, 400, {{"error", "unsupported_grant_type"}});
}

void enroll(const Options& options, httplib::Response& res) {
    res.set_content(
        page("Create a Vexara account",
             fmt::format("<p>This is the development stack: it has one demo account and "
                         "creates no others.</p>"
                         "<p>Sign in with <b>{}</b> and the password given to vxr-devstack "
                         "(<code>--password</code>, default <code>vexara</code>).</p>",
                         html_escape(options.account))),
        "text/html; charset=utf-8");
}

// Handlers hold the store by reference and the options by copy, so the store must outlive the
// server.
void add_identity_provider(httplib::Server& server, Store& store, const Options& options) {
    server.Get("/oidc/authorize",
               [&store, options](const httplib::Request& req, httplib::Response& res) {
                   authorize(store, options, req, res);
               });
    server.Get("/oidc/approve", [&store](const httplib::Request& req, httplib::Response& res) {
        approve(store, req, res);
    });
    server.Post("/oidc/token", [&store](const httplib::Request& req, httplib::Response& res) {
        exchange_token(store, req, res);
    });
    server.Get("/oidc/enroll", [options](const httplib::Request&, httplib::Response& res) {
        enroll(options, res);
    });
}

} // namespace

// [main]

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    // Exit code 2 means a bad command line; 1, below, means a directory or port that cannot be
    // used.
    if (!options)
        return 2;
    std::error_code ec;
    if (!fs::is_directory(options->release, ec)) {
        std::cerr << "vxr-devstack: " << options->release.string() << " is not a directory\n";
        return 1;
    }

    // Signals are taken by the main thread with sigwait; every other thread blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before any thread starts, because threads inherit the mask. A thread without it
    // could receive SIGTERM and end the process by the default action instead of waking sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared before the server whose handlers refer to it, so it is destroyed after the server.
    Store store(options->account);
    httplib::Server server;
    add_update_server(server, options->release);
    add_backend(server, store, *options);
    add_identity_provider(server, store, *options);
    // The path only: query strings carry codes and request ids, headers carry tokens.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The line is built first and written with a single call, so lines from parallel workers
        // do not mix.
        std::string line = fmt::format("[devstack] {} {} {}\n", req.method, req.path, res.status);
        std::fwrite(line.data(), 1, line.size(), stderr);
    });

    // A fixed port must come back at once after a restart: connections of the previous run
    // that linger in TIME_WAIT must not keep it from listening. (This still refuses a port
    // another server listens on.)
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int port = options->port;
    // Port 0 lets the system choose, and the call returns the chosen number. A failure on either
    // path leaves a negative port for the one check below.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "vxr-devstack: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }
    std::printf("vxr-devstack: listening on http://127.0.0.1:%d (release %s)\n", port,
                options->release.c_str());
    // Output to a pipe is buffered, so without the flush a script that waits for the chosen port
    // would not see it yet.
    std::fflush(stdout);

    // Listening blocks, so it gets its own thread and leaves the main thread free to wait for
    // signals.
    std::thread listener([&server] {
        server.listen_after_bind();
        ::kill(::getpid(), SIGTERM); // a listener that fails on its own ends the process too
    });
    int sig = 0;
    // Returns for Ctrl-C, for a SIGTERM from outside and for the one the listener sends when it
    // ends by itself.
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "vxr-devstack: stopping\n");
    // Stopping makes the listener return, so the join can finish. The listener then sends its own
    // SIGTERM, which stays blocked and does not disturb the exit code 0.
    server.stop();
    listener.join();
    return 0;
}
