// vxr-manifest: the publisher's manifest tool. Every JSON, canonical-form and signature
// step goes through the launcher's own update code.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "chunk_store_dir.hpp"

#include "platform/encoding.hpp"
#include "platform/memory.hpp"
#include "platform/result.hpp"
#include "transfer/chunk_store.hpp"
#include "transfer/digest.hpp"
#include "update/key_chain.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "update/signing.hpp"

namespace fs = std::filesystem;
using namespace vxr;
using namespace vxr::update;
using namespace vxr::manifest_tool;
using vxr::transfer::file_digest_hex;

namespace {

constexpr int kUsageExit = 2;

constexpr std::string_view kUsage =
    "usage:\n"
    "  vxr-manifest keygen PRIVATE_KEY_FILE\n"
    "  vxr-manifest pubkey PRIVATE_KEY_FILE\n"
    "  vxr-manifest build DIR --version V [--build-time T] [--base-url URL]\n"
    "                     [--delete KEY]... [--update-message TEXT] [--expires DURATION]\n"
    "                     [--chunk-store STORE [--chunk-threshold BYTES] [--zstd-level N]]\n"
    "  vxr-manifest sign PRIVATE_KEY_FILE IN OUT\n"
    "  vxr-manifest rotate COMPILED_KEY_HEX KEYS_DIR SIGNING_KEY_FILE NEW_KEY_FILE...\n"
    "  vxr-manifest canonical IN\n"
    "  vxr-manifest verify PUBLIC_KEY_HEX IN [KEYS_DIR]\n"
    "  vxr-manifest gc STORE MANIFEST...\n";

struct UsageError {
    std::string text;
};

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    // Straight into room taken once for the size the file has: a manifest may run to
    // hundreds of megabytes, and copying it through a stream's buffer cost as much as
    // checking its signature. One byte more shows the end without growing; a file that
    // grew meanwhile, or a pipe, is read on into room that doubles.
    struct stat st {};
    std::size_t room = 1 << 16;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        room = static_cast<std::size_t>(st.st_size) + 1;
    std::string bytes;
    int error = 0;
    bool at_end = false;
    while (!at_end && error == 0) {
        const std::size_t before = bytes.size();
        bytes.resize_and_overwrite(before + room, [&](char* data, std::size_t size) {
            platform::advise_huge_pages(data + before, size - before);
            std::size_t filled = before;
            while (filled < size) {
                const ssize_t n = ::read(fd, data + filled, size - filled);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    error = n < 0 ? errno : 0;
                    at_end = n == 0;
                    break;
                }
                filled += static_cast<std::size_t>(n);
            }
            return filled;
        });
        room = std::max<std::size_t>(bytes.size(), 1 << 16);
    }
    ::close(fd);
    if (error != 0)
        return fail(fmt::format("{}: {}", path.string(), std::strerror(error)));
    return bytes;
}

Result<Unit> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
}

Result<Unit> write_file(const fs::path& path, std::string_view bytes, mode_t mode, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0)
        return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    auto written = write_all(fd, bytes, path);
    if (written && exclusive && ::fchmod(fd, mode) != 0)
        written = fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (::close(fd) != 0 && written)
        written = fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    return written;
}

Result<EvpPkeyPtr> load_private_key(const fs::path& path) {
    const std::string pem = TRY(read_file(path));
    auto key = read_private_key_pem(pem);
    if (!key)
        return fail(fmt::format("{}: {}", path.string(), key.error()));
    return std::move(*key);
}

std::string public_hex(const Ed25519PublicKey& key) {
    return platform::hex_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<Unit> keygen(const fs::path& path) {
    auto key = TRY(generate_ed25519_key());
    const std::string pem = TRY(private_key_to_pem(key.get()));
    // Never overwrite: a lost signing key strands every installed launcher.
    TRY(write_file(path, pem, 0600, true));
    std::cout << public_hex(TRY(raw_public_key(key.get()))) << '\n';
    return Unit{};
}

Result<Unit> pubkey(const fs::path& path) {
    auto key = TRY(load_private_key(path));
    std::cout << public_hex(TRY(raw_public_key(key.get()))) << '\n';
    return Unit{};
}

// A release is vouched for this long unless --expires says otherwise: publishers re-sign
// on a schedule shorter than this, so a server that stops updating is noticed within it.
constexpr std::chrono::seconds kDefaultExpiry = std::chrono::days(30);
// The longest --expires: a release that never expires in practice is "--expires never".
constexpr std::chrono::seconds kLongestExpiry = std::chrono::days(3660);

struct BuildOptions {
    fs::path dir;
    std::optional<std::string> version, build_time, base_url, update_message;
    std::optional<std::chrono::seconds> expires_after = kDefaultExpiry;
    std::vector<std::string> deleted;
    std::optional<fs::path> chunk_store;
    std::uint64_t chunk_threshold = kDefaultChunkThreshold;
    int zstd_level = kDefaultZstdLevel;
};

// Whether `inner` is `outer` or below it; both absolute, without links.
bool is_within(const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
           outer.end();
}

// Whether a file goes into the chunk store: every large one, so that a patch costs what
// changed, and a smaller one when compression saves enough to pay for the extra request.
Result<bool> chunked(const fs::path& path, std::uint64_t size, std::uint64_t chunk_threshold) {
    if (size >= chunk_threshold)
        return true;
    if (size < kMinCompressedFile)
        return false;
    return worth_compressing(path);
}

// One file's manifest entry; chunked into the store when there is one and it pays.
Result<FileInfo> file_entry(const fs::path& path, std::uint64_t size, StoreWriter* store,
                            std::uint64_t chunk_threshold) {
    if (store && TRY(chunked(path, size, chunk_threshold))) {
        const ChunkedFile chunked = TRY(store_file(*store, path));
        FileInfo info{chunked.hash, chunked.size, false, std::nullopt, std::nullopt};
        if (!chunked.list_hash) {
            std::cerr << fmt::format("vxr-manifest: {}: its chunk list would be {} bytes, more "
                                     "than launchers fetch ({}); offered whole\n",
                                     path.string(), chunked.list_size,
                                     transfer::kMaxChunkListBytes);
            return info;
        }
        info.chunk_list = chunked.list_hash;
        info.chunk_list_size = chunked.list_size;
        return info;
    }
    auto hash = file_digest_hex(path);
    if (!hash)
        return fail(fmt::format("{}: {}", path.string(), hash.error()));
    return FileInfo{*hash, size, false, std::nullopt, std::nullopt};
}

Result<Unit> build(const BuildOptions& options) {
    Manifest manifest;
    manifest.version = *options.version;
    const auto now = std::chrono::system_clock::now();
    manifest.build_time = options.build_time.value_or(utc_text(now));
    manifest.base_url = options.base_url;
    manifest.update_message = options.update_message;
    if (options.expires_after)
        manifest.expires = utc_text(now + *options.expires_after);
    for (const auto& key : options.deleted) {
        if (!key_stays_inside(key))
            return fail(fmt::format("--delete {}: the key leaves the installation directory", key));
        if (names_own_file(key))
            return fail(fmt::format("--delete {}: {}", key, kOwnFileReason));
        manifest.deleted_files.push_back(key);
    }

    std::error_code ec;
    if (!fs::is_directory(options.dir, ec))
        return fail(fmt::format("{}: not a directory", options.dir.string()));
    std::optional<StoreWriter> store;
    if (options.chunk_store) {
        // A store inside the tree would publish its own objects as files of the release.
        std::error_code store_ec, dir_ec;
        const fs::path store_path = fs::weakly_canonical(*options.chunk_store, store_ec);
        const fs::path dir_path = fs::canonical(options.dir, dir_ec);
        if (!store_ec && !dir_ec && is_within(store_path, dir_path))
            return fail(fmt::format("--chunk-store {}: the store is inside {}",
                                    options.chunk_store->string(), options.dir.string()));
        store = TRY(open_store(*options.chunk_store, options.zstd_level));
    }
    fs::recursive_directory_iterator it(options.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Symbolic links are not followed: only regular files are published.
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        const std::string key = it->path().lexically_relative(options.dir).generic_string();
        // Launchers would refuse such a file: it is said here, before anything is published.
        if (!is_launcher_entry(key) && names_own_file(key))
            return fail(fmt::format("{}: {}; rename it", key, kOwnFileReason));
        const std::uint64_t size = fs::file_size(it->path(), ec);
        if (ec)
            break;
        manifest.files[key] =
            TRY(file_entry(it->path(), size, store ? &*store : nullptr, options.chunk_threshold));
    }
    if (ec)
        return fail(fmt::format("{}: {}", options.dir.string(), ec.message()));
    // The manifest names the objects: they are on the disk before it is printed.
    if (store)
        TRY(close_store(*store));
    std::cout << manifest_to_json_pretty(manifest) << '\n';
    return Unit{};
}

Result<Unit> sign(const fs::path& key_path, const fs::path& in, const fs::path& out) {
    auto key = TRY(load_private_key(key_path));
    const std::string document = TRY(read_file(in));
    auto signed_text = sign_manifest_document(document, key.get());
    if (!signed_text)
        return fail(fmt::format("{}: {}", in.string(), signed_text.error()));
    return write_file(out, *signed_text + "\n", 0644, false);
}

// The documents 2, 3, … of a chain folder, up to the first number missing.
Result<std::vector<std::string>> read_key_chain(const fs::path& dir) {
    std::vector<std::string> documents;
    for (std::uint64_t version = 2; documents.size() < kMaxKeyDocuments; ++version) {
        const fs::path path = dir / fmt::format("{}.json", version);
        std::error_code error;
        if (!fs::exists(path, error))
            break;
        documents.push_back(TRY(read_file(path)));
    }
    return documents;
}

// A key given on the command line as 64 hex digits; `what` names the argument.
Ed25519PublicKey key_argument(std::string_view hex, std::string_view what) {
    auto bytes = platform::hex_decode(hex);
    Ed25519PublicKey key{};
    if (!bytes || bytes->size() != key.size())
        throw UsageError{fmt::format("{} must be 64 hexadecimal digits", what)};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The next document of the chain in KEYS_DIR: it names the new keys, and is signed by the
// signing key (a key of the newest document, which is the compiled key while the folder has
// none) and by every new key. The folder is followed from the key compiled into launchers,
// as they follow it, so any key of the newest document can hand over, and a folder launchers
// would not follow is never extended. The document is checked as a launcher will check it
// before it is written, and never written over an existing one.
Result<Unit> rotate(const Ed25519PublicKey& compiled_key, const fs::path& keys_dir,
                    const fs::path& signing_key_path,
                    const std::vector<std::string_view>& new_key_paths) {
    auto signing_key = TRY(load_private_key(signing_key_path));
    const Ed25519PublicKey signing_public = TRY(raw_public_key(signing_key.get()));
    const std::vector<std::string> chain = TRY(read_key_chain(keys_dir));
    Replayed replayed = replay_chain(compiled_key, chain);
    if (replayed.stopped)
        return fail(fmt::format("{}: {}", keys_dir.string(), *replayed.stopped));
    TrustedKeys trusted = std::move(replayed.trusted);
    if (std::find(trusted.keys.begin(), trusted.keys.end(), signing_public) == trusted.keys.end())
        return fail(fmt::format("{} is not a key of document {}", signing_key_path.string(),
                                trusted.version));

    std::vector<EvpPkeyPtr> new_keys;
    std::vector<Ed25519PublicKey> listed;
    std::vector<EVP_PKEY*> signers{signing_key.get()};
    for (const auto path : new_key_paths) {
        new_keys.push_back(TRY(load_private_key(path)));
        listed.push_back(TRY(raw_public_key(new_keys.back().get())));
        if (listed.back() != signing_public)
            signers.push_back(new_keys.back().get());
    }
    const std::uint64_t version = trusted.version + 1;
    const std::string document = TRY(make_key_document(version, listed, signers));
    TRY(follow_link(trusted, document));
    const fs::path out = keys_dir / fmt::format("{}.json", version);
    TRY(write_file(out, document, 0644, true));
    std::cout << out.string() << '\n';
    for (const auto& key : listed)
        std::cout << public_hex(key) << '\n';
    return Unit{};
}

Result<Unit> canonical(const fs::path& in) {
    const std::string document = TRY(read_file(in));
    auto message = signed_message(document);
    if (!message)
        return fail(fmt::format("{}: {}", in.string(), message.error()));
    std::fwrite(message->data(), 1, message->size(), stdout);
    return Unit{};
}

Result<Unit> gc(const fs::path& store, const std::vector<std::string_view>& manifest_paths) {
    std::vector<NamedManifest> manifests;
    for (const auto path : manifest_paths) {
        const std::string document = TRY(read_file(path));
        // A signed manifest reads the same: the reader ignores the signature member.
        auto manifest = parse_manifest(document);
        if (!manifest)
            return fail(fmt::format("{}: {}", path, manifest.error()));
        manifests.push_back({std::string(path), std::move(*manifest)});
    }
    const Collected collected = TRY(collect_store(store, manifests));
    std::cout << fmt::format("gc: kept {} objects, removed {} ({} bytes)\n", collected.kept,
                             collected.removed, collected.removed_bytes);
    return Unit{};
}

// Against the key given, or against the newest keys of the chain in `keys_dir` that starts
// from it, as a launcher compiled with that key would.
int verify(std::string_view key_hex, const fs::path& in, const std::optional<fs::path>& keys_dir) {
    const Ed25519PublicKey key = key_argument(key_hex, "PUBLIC_KEY_HEX");
    TrustedKeys trusted = compiled_trust(key);
    if (keys_dir) {
        auto chain = read_key_chain(*keys_dir);
        if (!chain) {
            std::cerr << chain.error() << '\n';
            return 1;
        }
        Replayed replayed = replay_chain(key, *chain);
        if (replayed.stopped) {
            std::cerr << keys_dir->string() << ": " << *replayed.stopped << '\n';
            return 1;
        }
        trusted = std::move(replayed.trusted);
    }
    auto document = read_file(in);
    if (!document) {
        std::cerr << document.error() << '\n';
        return 1;
    }
    auto manifest = verify_manifest(*document, trusted.keys, UnsignedManifests::Refuse);
    if (!manifest) {
        std::cerr << manifest.error() << '\n';
        return 1;
    }
    std::cout << "OK\n";
    return 0;
}

// An option's decimal value within [low, high].
template <class T> T number_option(const char* word, std::string_view text, T low, T high) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError{fmt::format("{} takes a number from {} to {}", word, low, high)};
    return value;
}

// --expires: "never", or a count of seconds, minutes, hours or days ("90m", "30d").
std::optional<std::chrono::seconds> expiry_option(std::string_view text) {
    if (text == "never")
        return std::nullopt;
    constexpr std::string_view kWrong = "--expires takes never or a duration such as 12h or 30d";
    if (text.size() < 2)
        throw UsageError{std::string(kWrong)};
    const char unit = text.back();
    const std::int64_t scale = unit == 's'   ? 1
                               : unit == 'm' ? 60
                               : unit == 'h' ? 3600
                               : unit == 'd' ? 86400
                                             : 0;
    std::int64_t count = 0;
    const std::string_view digits = text.substr(0, text.size() - 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (scale == 0 || error != std::errc() || end != digits.data() + digits.size() || count <= 0 ||
        count > kLongestExpiry.count() / scale)
        throw UsageError{std::string(kWrong)};
    return std::chrono::seconds(count * scale);
}

// The words after "build" (argv[0] is "build" itself). Options and the directory may come in
// any order; the first problem in command-line order is the one reported.
BuildOptions parse_build(int argc, char** argv) {
    enum : int {
        kVersion = 256,
        kBuildTime,
        kBaseUrl,
        kUpdateMessage,
        kExpires,
        kDelete,
        kChunkStore,
        kChunkThreshold,
        kZstdLevel
    };
    static const option kOptions[] = {
        {"version", required_argument, nullptr, kVersion},
        {"build-time", required_argument, nullptr, kBuildTime},
        {"base-url", required_argument, nullptr, kBaseUrl},
        {"update-message", required_argument, nullptr, kUpdateMessage},
        {"expires", required_argument, nullptr, kExpires},
        {"delete", required_argument, nullptr, kDelete},
        {"chunk-store", required_argument, nullptr, kChunkStore},
        {"chunk-threshold", required_argument, nullptr, kChunkThreshold},
        {"zstd-level", required_argument, nullptr, kZstdLevel},
        {nullptr, 0, nullptr, 0},
    };
    // "-": the directory comes back in place, as option 1; ":": a missing value is ours to
    // report, as ':'.
    constexpr const char* kShortOptions = "-:";

    BuildOptions options;
    std::optional<fs::path> dir;
    std::optional<std::string> chunk_option; // the first option that needs a store
    for (;;) {
        const int at = optind; // the word being read
        const int opt = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
        case 1:
            if (dir)
                throw UsageError{"build takes one directory"};
            dir = fs::path(optarg);
            break;
        case kVersion: options.version = optarg; break;
        case kBuildTime: options.build_time = optarg; break;
        case kBaseUrl: options.base_url = optarg; break;
        case kUpdateMessage: options.update_message = optarg; break;
        case kExpires: options.expires_after = expiry_option(optarg); break;
        case kDelete: options.deleted.emplace_back(optarg); break;
        case kChunkStore: options.chunk_store = fs::path(optarg); break;
        case kChunkThreshold:
            options.chunk_threshold =
                number_option<std::uint64_t>("--chunk-threshold", optarg, 0, UINT64_MAX);
            chunk_option = chunk_option.value_or("--chunk-threshold");
            break;
        case kZstdLevel:
            options.zstd_level = number_option<int>("--zstd-level", optarg, 1, ZSTD_maxCLevel());
            chunk_option = chunk_option.value_or("--zstd-level");
            break;
        case ':': throw UsageError{fmt::format("{} needs a value", argv[at])};
        default: throw UsageError{fmt::format("unknown option {}", argv[at])};
        }
    }
    // Words after "--" are directories too.
    for (; optind < argc; ++optind) {
        if (dir)
            throw UsageError{"build takes one directory"};
        dir = fs::path(argv[optind]);
    }
    if (!dir)
        throw UsageError{"build needs a directory"};
    if (!options.version)
        throw UsageError{"build needs --version"};
    if (chunk_option && !options.chunk_store)
        throw UsageError{fmt::format("{} needs --chunk-store", *chunk_option)};
    options.dir = *dir;
    return options;
}

// argv[0] is the command.
int run(int argc, char** argv) {
    const std::vector<std::string_view> args(argv, argv + argc);
    if (args.empty())
        throw UsageError{"no command"};
    const std::string_view command = args[0];
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    auto expect = [&](std::size_t count) {
        if (rest.size() != count)
            throw UsageError{
                fmt::format("{} takes {} argument{}", command, count, count == 1 ? "" : "s")};
    };

    Result<Unit> result;
    if (command == "keygen") {
        expect(1);
        result = keygen(rest[0]);
    } else if (command == "pubkey") {
        expect(1);
        result = pubkey(rest[0]);
    } else if (command == "build") {
        result = build(parse_build(argc, argv));
    } else if (command == "sign") {
        expect(3);
        result = sign(rest[0], rest[1], rest[2]);
    } else if (command == "rotate") {
        if (rest.size() < 4)
            throw UsageError{"rotate takes the compiled key, a keys folder, the signing key and "
                             "at least one new key"};
        result = rotate(key_argument(rest[0], "COMPILED_KEY_HEX"), rest[1], rest[2],
                        std::vector(rest.begin() + 3, rest.end()));
    } else if (command == "canonical") {
        expect(1);
        result = canonical(rest[0]);
    } else if (command == "gc") {
        if (rest.size() < 2)
            throw UsageError{"gc takes a store and at least one manifest"};
        result = gc(rest[0], std::vector(rest.begin() + 1, rest.end()));
    } else if (command == "verify") {
        if (rest.size() != 2 && rest.size() != 3)
            throw UsageError{"verify takes a public key, a manifest and perhaps a keys folder"};
        return verify(rest[0], rest[1],
                      rest.size() == 3 ? std::optional<fs::path>(rest[2]) : std::nullopt);
    } else {
        throw UsageError{fmt::format("unknown command {}", command)};
    }
    if (!result) {
        std::cerr << "vxr-manifest: " << result.error() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        int status = run(argc - 1, argv + 1);
        std::cout.flush();
        return std::cout ? status : 1;
    } catch (const UsageError& e) {
        std::cerr << "vxr-manifest: " << e.text << "\n" << kUsage;
        return kUsageExit;
    } catch (const std::exception& e) {
        std::cerr << "vxr-manifest: " << e.what() << '\n';
        return 1;
    }
}
