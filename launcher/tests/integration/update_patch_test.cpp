// Patches from the chunk store against a server on loopback that counts the body bytes it
// sends: what a release costs when only part of a file changed, and how every fault in the
// chunk store ends in a whole-file download with nothing lost.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/guarded.hpp"
#include "release_support.hpp"
#include "transfer/chunk_sources.hpp"
#include "transfer/chunk_store.hpp"
#include "transfer/chunker.hpp"
#include "transfer/digest.hpp"
#include "transfer/download.hpp"
#include "transfer/patch.hpp"
#include "update/manifest.hpp"
#include "update/update_worker.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace transfer;
using test::Signer;

constexpr int kZstdLevel = 3;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = gen();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// What a publisher puts in the chunk store for one file, by object name.
struct Published {
    std::string list_digest;
    std::uint64_t list_size = 0;
    std::map<std::string, std::string> objects;
    ChunkList list;
};

// A file's chunks, stored as a publisher stores them; `tamper` may spoil the list or the
// objects before the list is written, for a store that lies.
Published publish_chunks(const std::string& content,
                         const std::function<void(Published&)>& tamper = {}) {
    Published out;
    out.list.file_size = content.size();
    std::size_t at = 0;
    auto read = [&](std::span<unsigned char> into) -> Result<std::size_t> {
        const std::size_t n = std::min(into.size(), content.size() - at);
        std::memcpy(into.data(), content.data() + at, n);
        at += n;
        return n;
    };
    (void)cut_chunks(read, [&](const ChunkSpan& chunk) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data()) + chunk.offset;
        std::string frame = compress_chunk({bytes, chunk.size}, kZstdLevel).value();
        ChunkEntry entry{chunk.digest, chunk.size,
                         static_cast<std::uint32_t>(frame.empty() ? chunk.size : frame.size())};
        out.objects[chunk_object_name(chunk.digest)] =
            frame.empty() ? content.substr(chunk.offset, chunk.size) : frame;
        out.list.chunks.push_back(entry);
    });
    if (tamper)
        tamper(out);
    const std::string list_bytes = chunk_list_bytes(out.list);
    Sha256 hash;
    hash.update(list_bytes);
    const Sha256Digest digest = hash.finish();
    out.list_digest = digest_hex(digest);
    out.list_size = list_bytes.size();
    out.objects[chunk_object_name(digest)] = list_bytes;
    return out;
}

std::set<Sha256Digest> chunk_digests(const std::string& content) {
    std::set<Sha256Digest> out;
    for (const auto& entry : publish_chunks(content).list.chunks)
        out.insert(entry.digest);
    return out;
}

// What the server does with one object of the chunk store instead of serving it.
enum class Fault { None, Missing, WrongBytes, CutOnce };

// Serves /main/manifest.json, /main/files/{key} and /main/chunks/{object}, counting the
// body bytes of files and chunks it sends.
class PatchServer {
  public:
    PatchServer() {
        server_.http.Get("/main/manifest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard guard(lock_);
                             res.set_content(manifest_, "application/json");
                         });
        server_.http.Get(R"(/main/(files|chunks)/(.*))", [this](const httplib::Request& req,
                                                                httplib::Response& res) {
            held_.change([&](Held& h) { h.waiting.insert(req.matches[2].str()); });
            held_.wait([&](const Held& h) { return !h.names.contains(req.matches[2].str()); });
            std::lock_guard guard(lock_);
            const bool chunk = req.matches[1] == "chunks";
            if (chunk && !chunks_served_) {
                res.status = 404;
                return;
            }
            auto& from = chunk ? objects_ : files_;
            const auto it = from.find(req.matches[2].str());
            if (it == from.end()) {
                res.status = 404;
                return;
            }
            if (chunk)
                ++asked_[req.matches[2].str()];
            std::string body = it->second;
            if (auto f = faults_.find(req.matches[2].str()); f != faults_.end()) {
                switch (f->second) {
                case Fault::None: break;
                case Fault::Missing: res.status = 404; return;
                case Fault::WrongBytes: body[body.size() / 2] ^= 0x5a; break;
                case Fault::CutOnce: {
                    f->second = Fault::None;
                    const std::size_t half = body.size() / 2;
                    sent_ += half;
                    ++cut_;
                    res.set_content_provider(
                        body.size(), "application/octet-stream",
                        [body, half](std::size_t, std::size_t, httplib::DataSink& sink) {
                            sink.write(body.data(), half);
                            return false; // the connection breaks off
                        });
                    return;
                }
                }
            }
            sent_ += body.size();
            (chunk ? chunk_requests_ : file_requests_) += 1;
            res.set_content(std::move(body), "application/octet-stream");
        });
        server_.start();
    }

    void manifest(std::string text) {
        std::lock_guard guard(lock_);
        manifest_ = std::move(text);
    }
    void file(const std::string& key, std::string content) {
        std::lock_guard guard(lock_);
        files_[key] = std::move(content);
    }
    void objects(const std::map<std::string, std::string>& objects) {
        std::lock_guard guard(lock_);
        objects_.insert(objects.begin(), objects.end());
    }
    void replace_object(const std::string& name, std::string bytes) {
        std::lock_guard guard(lock_);
        objects_[name] = std::move(bytes);
    }
    void fault(const std::string& name, Fault fault) {
        std::lock_guard guard(lock_);
        faults_[name] = fault;
    }
    void without_chunk_store() {
        std::lock_guard guard(lock_);
        chunks_served_ = false;
    }
    std::uint64_t sent() {
        std::lock_guard guard(lock_);
        return sent_;
    }
    int file_requests() {
        std::lock_guard guard(lock_);
        return file_requests_;
    }
    int chunk_requests() {
        std::lock_guard guard(lock_);
        return chunk_requests_;
    }
    // Requests for `name` wait until it is let through.
    void hold(const std::string& name) {
        held_.change([&](Held& h) { h.names.insert(name); });
    }
    void wait_until_asked(const std::string& name) {
        held_.wait([&](const Held& h) { return h.waiting.contains(name); });
    }
    void let_through(const std::string& name) {
        held_.change([&](Held& h) { h.names.erase(name); });
    }
    // How often each object of the chunk store was asked for.
    std::map<std::string, int> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }
    std::string url() const { return server_.url("/main"); }

  private:
    std::mutex lock_;
    std::string manifest_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> asked_;
    struct Held {
        std::set<std::string> names;
        std::set<std::string> waiting; // asked for at least once
    };
    platform::Guarded<Held> held_;
    bool chunks_served_ = true;
    std::uint64_t sent_ = 0;
    int file_requests_ = 0;
    int chunk_requests_ = 0;
    int cut_ = 0;
    test::TestServer server_;
};

struct PatchRun {
    UpdateOutcome outcome;
    std::vector<std::string> lines;
    StatusSnapshot final;
};

class Patches : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        fs::create_directories(install);
    }

    // Publishes one release: every file whole, and those listed in `chunked` through the
    // chunk store too.
    void publish(const std::map<std::string, std::string>& files,
                 const std::set<std::string>& chunked, const std::vector<std::string>& deleted = {},
                 const std::function<void(Published&)>& tamper = {}) {
        json doc;
        doc["version"] = "2.0.0";
        doc["build_time"] = "2026-05-01T12:00:00Z";
        doc["files"] = json::object();
        for (const auto& [key, content] : files) {
            json info{{"hash", sha256_hex(content)}, {"size", content.size()}};
            if (chunked.contains(key)) {
                Published p = publish_chunks(content, tamper);
                info["chunk_list"] = p.list_digest;
                info["chunk_list_size"] = p.list_size;
                server.objects(p.objects);
                published[key] = std::move(p);
            }
            doc["files"][key] = info;
            server.file(download_path(key), content);
        }
        doc["deleted_files"] = deleted;
        server.manifest(test::signed_doc(doc, signer));
    }

    PatchRun run(TransferGate* gate = nullptr) {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url();
        c.update_fallback_url = server.url();
        c.public_key = signer.public_key;
        WorkerOptions options;
        options.download.retry_pause = std::chrono::milliseconds(0);
        options.download.gate = gate;
        auto status = make_update_status([](const StatusSnapshot&) {});
        test::StderrCapture capture;
        PatchRun out;
        out.outcome = run_update_worker(status, std::move(c), options);
        capture.restore();
        out.lines = capture.lines();
        out.final = status->snapshot();
        return out;
    }

    std::string installed(const std::string& key) { return test::read_file(install / key); }

    std::vector<std::string> lines_with(const PatchRun& r, const std::string& part) {
        std::vector<std::string> out;
        for (const auto& line : r.lines)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

    test::TempDir root{"vxr-patch"};
    fs::path install;
    Signer signer;
    PatchServer server;
    std::map<std::string, Published> published;
};

constexpr std::size_t kPack = std::size_t{4} << 20;
// An edit costs at most the chunks it touches and one on either side.
constexpr std::uint64_t kPerEdit = 3 * kChunkSizes.max;

struct Shape {
    const char* name;
    std::string (*edit)(const std::string& old);
    int edits;           // places the edit touched
    std::uint64_t added; // new bytes, which no installed file holds
};

std::string insert_at(const std::string& s, std::size_t at, std::size_t n) {
    return s.substr(0, at) + random_bytes(n, 7) + s.substr(at);
}

const Shape kShapes[] = {
    {"InsertionAtTheStart", [](const std::string& s) { return insert_at(s, 0, 4096); }, 1, 4096},
    {"InsertionInTheMiddle", [](const std::string& s) { return insert_at(s, s.size() / 3, 4096); },
     1, 4096},
    {"InsertionAtTheEnd", [](const std::string& s) { return insert_at(s, s.size(), 4096); }, 1,
     4096},
    {"Deletion",
     [](const std::string& s) {
         return s.substr(0, s.size() / 2) + s.substr(s.size() / 2 + 10000);
     },
     1, 0},
    {"Overwrites",
     [](const std::string& s) {
         std::string out = s;
         for (std::size_t at : {std::size_t{300'000}, std::size_t{2'000'000}, s.size() - 70'000})
             out.replace(at, 65536, random_bytes(65536, static_cast<std::uint32_t>(at)));
         return out;
     },
     3, 3 * 65536},
    {"Growth", [](const std::string& s) { return s + random_bytes(1 << 20, 9); }, 1, 1 << 20},
    {"Shrinkage", [](const std::string& s) { return s.substr(0, s.size() - (1 << 20)); }, 1, 0},
};

// Each shape: the installed file is brought to the new release with the bytes fetched
// bounded by what changed, and the installed file is the release's.
TEST_F(Patches, EachShapeOfEditFetchesAboutWhatChanged) {
    const std::string old_pack = random_bytes(kPack, 1);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const std::string new_pack = shape.edit(old_pack);
        test::write_file(install / "packed/world.dat", old_pack);
        publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"});
        const std::uint64_t before = server.sent();

        PatchRun r = run();

        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(installed("packed/world.dat") == new_pack);
        const std::uint64_t fetched = server.sent() - before;
        const std::uint64_t list = published["packed/world.dat"].list_size;
        EXPECT_LE(fetched, list + shape.added + kPerEdit * static_cast<std::uint64_t>(shape.edits))
            << "fetched " << fetched;
        EXPECT_EQ(lines_with(r, "  Reused ").size(), 1u);
        EXPECT_TRUE(lines_with(r, "Patch of").empty());
    }
}

// A file renamed by the release is found under its old name, which the release deletes.
TEST_F(Patches, ARenamedFileIsFoundInTheFileItReplaces) {
    const std::string pack = random_bytes(kPack, 2);
    test::write_file(install / "packed/old_name.dat", pack);
    publish({{"packed/new_name.dat", pack}}, {"packed/new_name.dat"}, {"packed/old_name.dat"});

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed("packed/new_name.dat") == pack);
    EXPECT_FALSE(fs::exists(install / "packed/old_name.dat"));
    EXPECT_LE(server.sent(), published["packed/new_name.dat"].list_size);
    EXPECT_EQ(lines_with(r,
                         "  Reused 4.00 MB of new_name.dat from installed files, fetching 0.00 MB "
                         "in 0 chunks")
                  .size(),
              1u);
}

// A file the release empties, though it names a list, and a small one without a list: each
// comes whole in its own bytes (none for the empty one), with no patch line.
TEST_F(Patches, AnEmptiedFileAndOneWithoutAListComeWhole) {
    test::write_file(install / "packed/world.dat", random_bytes(kPack, 5));
    test::write_file(install / "data/small.txt", "the old text");
    const std::string small = "a small text, below any threshold\n";
    publish({{"packed/world.dat", ""}, {"data/small.txt", small}}, {"packed/world.dat"});

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(installed("packed/world.dat"), "");
    EXPECT_EQ(installed("data/small.txt"), small);
    EXPECT_EQ(server.sent(), published["packed/world.dat"].list_size + small.size());
    EXPECT_TRUE(lines_with(r, "  Reused ").empty()) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(lines_with(r, "Patch of").empty()) << ::testing::PrintToString(r.lines);
}

// Nothing to patch when the file is the release's already; nothing is fetched.
TEST_F(Patches, AnUnchangedFileFetchesNothing) {
    const std::string pack = random_bytes(kPack, 3);
    test::write_file(install / "packed/world.dat", pack);
    publish({{"packed/world.dat", pack}}, {"packed/world.dat"});

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(server.sent(), 0u);
}

// With nothing to reuse, chunks are fetched only when they are smaller than the file: a
// compressible file comes compressed, an incompressible one whole in one request.
TEST_F(Patches, AFreshInstallUsesChunksOnlyWhenTheyCompress) {
    std::string text;
    while (text.size() < kPack)
        text += fmt::format("line {} of a log the game ships uncompressed\n", text.size());
    const std::string noise = random_bytes(kPack, 4);
    publish({{"data/text.log", text}, {"packed/noise.dat", noise}},
            {"data/text.log", "packed/noise.dat"});

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed("data/text.log") == text);
    EXPECT_TRUE(installed("packed/noise.dat") == noise);
    EXPECT_EQ(server.file_requests(), 1); // the noise, whole
    EXPECT_LT(server.sent(), noise.size() + text.size() / 4);
    EXPECT_EQ(lines_with(r, "  Reused ").size(), 1u); // the text only
}

// One fault of the chunk store: how the store is spoiled, and what the fallback line says.
struct FaultCase {
    const char* name;
    // Spoils the server or the published list; `fetched` is a chunk the patch must fetch.
    std::function<void(PatchServer&, const Published&, const ChunkEntry& fetched)> spoil;
    std::function<void(Published&, const std::set<Sha256Digest>& installed)> tamper;
    const char* why;
};

std::string list_object(const Published& p) {
    return p.list_digest.substr(0, 2) + "/" + p.list_digest;
}

ChunkEntry& first_fetched(Published& p, const std::set<Sha256Digest>& installed) {
    for (auto& entry : p.list.chunks)
        if (!installed.contains(entry.digest))
            return entry;
    throw std::logic_error("every chunk is installed");
}

const FaultCase kFaults[] = {
    {"NoChunkStore",
     [](PatchServer& s, const Published&, const ChunkEntry&) { s.without_chunk_store(); },
     {},
     "chunk list: HTTP 404 Not Found"},
    {"ListMissing",
     [](PatchServer& s, const Published& p, const ChunkEntry&) {
         s.fault(list_object(p), Fault::Missing);
     },
     {},
     "chunk list: HTTP 404 Not Found"},
    {"ListWrongBytes",
     [](PatchServer& s, const Published& p, const ChunkEntry&) {
         s.fault(list_object(p), Fault::WrongBytes);
     },
     {},
     "chunk list: hash mismatch"},
    {"ChunkMissing",
     [](PatchServer& s, const Published&, const ChunkEntry& fetched) {
         s.fault(chunk_object_name(fetched.digest), Fault::Missing);
     },
     {},
     ": HTTP 404 Not Found"},
    {"ChunkWrongBytes",
     [](PatchServer& s, const Published&, const ChunkEntry& fetched) {
         s.fault(chunk_object_name(fetched.digest), Fault::WrongBytes);
     },
     {},
     ": hash mismatch"},
    // A frame whose header promises a megabyte where the list says one chunk: the list's
    // size is the cap, so it fails there instead of inflating.
    {"ChunkInflatesPastItsSize",
     {},
     [](Published& p, const std::set<Sha256Digest>& installed) {
         ChunkEntry& entry = first_fetched(p, installed);
         const std::string zeros(1 << 20, '\0');
         std::string bomb =
             compress_chunk({reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size()},
                            kZstdLevel)
                 .value();
         entry.stored_size = static_cast<std::uint32_t>(bomb.size());
         p.objects[chunk_object_name(entry.digest)] = bomb;
     },
     "Destination buffer is too small"},
    // Sizes that still add up to the file, but not those of the chunks stored.
    {"ListLiesAboutASize",
     {},
     [](Published& p, const std::set<Sha256Digest>& installed) {
         ChunkEntry& entry = first_fetched(p, installed);
         ChunkEntry& next = (&entry == &p.list.chunks.back()) ? *(&entry - 1) : *(&entry + 1);
         entry.size -= 1;
         next.size += 1;
     },
     "chunk "},
};

class PatchFaults : public Patches, public ::testing::WithParamInterface<FaultCase> {};

// Every fault of the chunk store ends in the whole file, said in one line, and the file
// installed is the release's.
TEST_P(PatchFaults, FallBackToTheWholeFile) {
    const FaultCase& c = GetParam();
    const std::string old_pack = random_bytes(kPack, 5);
    const std::string new_pack = insert_at(old_pack, kPack / 2, 100'000);
    const auto installed_chunks = chunk_digests(old_pack);
    test::write_file(install / "packed/world.dat", old_pack);
    publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"}, {}, [&](Published& p) {
        if (c.tamper)
            c.tamper(p, installed_chunks);
    });
    Published& p = published["packed/world.dat"];
    if (c.spoil)
        c.spoil(server, p, first_fetched(p, installed_chunks));

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed("packed/world.dat") == new_pack);
    EXPECT_EQ(server.file_requests(), 1);
    const auto said = lines_with(r, "  Patch of world.dat failed (");
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(r.lines);
    EXPECT_NE(said[0].find(c.why), std::string::npos) << said[0];
    EXPECT_TRUE(said[0].ends_with("); downloading the whole file")) << said[0];
}

INSTANTIATE_TEST_SUITE_P(ChunkStore, PatchFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection cut in the middle of a chunk costs that chunk again, not the file.
TEST_F(Patches, ACutConnectionCostsOneChunkAgain) {
    const std::string old_pack = random_bytes(kPack, 6);
    const std::string new_pack = insert_at(old_pack, kPack / 2, 200'000);
    test::write_file(install / "packed/world.dat", old_pack);
    publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"});
    const Published& p = published["packed/world.dat"];
    for (const auto& entry : p.list.chunks)
        server.fault(chunk_object_name(entry.digest), Fault::CutOnce);

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed("packed/world.dat") == new_pack);
    EXPECT_TRUE(lines_with(r, "Patch of").empty());
    EXPECT_EQ(server.file_requests(), 0);
    EXPECT_LE(server.sent(), p.list_size + 2 * (300'000 + 2 * kPerEdit));
}

// A partial file left by a patch that broke off is checked chunk by chunk: the chunks at its
// start that are right are kept, a torn one and everything after it are written again.
TEST_F(Patches, APartialFileIsResumedAfterItsLastGoodChunk) {
    const std::string old_pack = random_bytes(kPack, 7);
    std::string new_pack = old_pack;
    new_pack.replace(0, 4 * 65536, random_bytes(4 * 65536, 70)); // new bytes at the start
    test::write_file(install / "packed/world.dat", old_pack);
    publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"});
    const Published& p = published["packed/world.dat"];
    // The first two chunks as the last run wrote them, then half of a torn third.
    const std::uint64_t two = std::uint64_t{p.list.chunks[0].size} + p.list.chunks[1].size;
    std::string partial = new_pack.substr(0, two) + std::string(p.list.chunks[2].size / 2, 'x');
    test::write_file(install / "packed" / partial_file_name("world.dat", sha256_hex(new_pack)),
                     partial);

    PatchRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed("packed/world.dat") == new_pack);
    EXPECT_EQ(
        lines_with(r, fmt::format("  Resuming world.dat at {:.2f} MB", megabytes(two))).size(), 1u);
    // The two kept chunks were not fetched again.
    std::uint64_t fetchable = p.list_size;
    for (const auto& entry : p.list.chunks)
        if (!chunk_digests(old_pack).contains(entry.digest))
            fetchable += entry.stored_size;
    EXPECT_LE(server.sent(), fetchable - two);
}

// Chunks the new file holds at several places: each distinct one is asked for once, and its
// later places are copied from the part of the file already written. Without anything
// installed, only the distinct chunks count against the whole file.
TEST_F(Patches, AChunkThatRepeatsIsFetchedOnce) {
    const std::string old_pack = random_bytes(kPack, 10);
    const std::string block = random_bytes(200'000, 11);
    std::string inserted = old_pack;
    for (std::size_t k = 6; k >= 1; --k)
        inserted.insert(k * kPack / 7, block);
    const std::string small_block = random_bytes(96 * 1024, 12);
    std::string repeated;
    for (int k = 0; k < 15; ++k)
        repeated += small_block;
    const struct {
        const char* name;
        std::string installed; // empty: nothing installed
        std::string release;
    } cases[] = {
        {"ABlockInsertedAtSixPlaces", old_pack, inserted},
        {"AFileOfOneBlockRepeated", "", repeated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        if (!c.installed.empty())
            test::write_file(install / "packed/world.dat", c.installed);
        publish({{"packed/world.dat", c.release}}, {"packed/world.dat"});
        const Published& p = published["packed/world.dat"];
        const auto here =
            c.installed.empty() ? std::set<Sha256Digest>{} : chunk_digests(c.installed);
        std::map<std::string, int> expected{{list_object(p), 1}};
        std::size_t places = 0;
        for (const auto& entry : p.list.chunks)
            if (!here.contains(entry.digest)) {
                expected[chunk_object_name(entry.digest)] = 1;
                ++places;
            }
        ASSERT_LT(expected.size(), places) << "the release repeats no chunk it must fetch";
        const auto asked_before = server.asked();
        const int files_before = server.file_requests();

        PatchRun r = run();

        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(installed("packed/world.dat") == c.release);
        EXPECT_EQ(server.file_requests(), files_before);
        std::map<std::string, int> asked;
        for (const auto& [name, n] : server.asked())
            if (const auto before = asked_before.find(name);
                before == asked_before.end() || before->second < n)
                asked[name] = n - (before == asked_before.end() ? 0 : before->second);
        EXPECT_EQ(asked, expected);
    }
}

// What the panel counts down from: the bytes the downloads will fetch. A patched file counts
// its list and the chunks it fetches, not its size; one whose patch falls back counts what
// the patch fetched and then the whole file. Either way the total is what crossed the
// network, and what the transfers counted as done.
TEST_F(Patches, TheDownloadTotalIsWhatThePlanFetches) {
    const struct {
        const char* name;
        std::function<void(PatchServer&, const Published&, const ChunkEntry& fetched)> spoil;
        bool whole; // the file comes whole in the end
    } cases[] = {
        {"Patched", {}, false},
        {"ChunkWrongBytes",
         [](PatchServer& s, const Published&, const ChunkEntry& fetched) {
             s.fault(chunk_object_name(fetched.digest), Fault::WrongBytes);
         },
         true},
        {"ListWrongBytes",
         [](PatchServer& s, const Published& p, const ChunkEntry&) {
             s.fault(list_object(p), Fault::WrongBytes);
         },
         true},
    };
    std::uint32_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_pack = random_bytes(kPack, ++seed);
        const std::string new_pack = insert_at(old_pack, kPack / 2, 300'000);
        const auto installed_chunks = chunk_digests(old_pack);
        test::write_file(install / "packed/world.dat", old_pack);
        publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"});
        Published& p = published["packed/world.dat"];
        if (c.spoil)
            c.spoil(server, p, first_fetched(p, installed_chunks));
        const std::uint64_t sent_before = server.sent();
        TransferGate gate;

        PatchRun r = run(&gate);

        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(installed("packed/world.dat") == new_pack);
        EXPECT_EQ(lines_with(r, "Patch of").size(), c.whole ? 1u : 0u);
        const std::uint64_t fetched = server.sent() - sent_before;
        EXPECT_EQ(r.final.download_bytes, fetched);
        EXPECT_EQ(gate.bytes_passed() - r.final.download_gate_start, fetched);
    }
}

// An installed file a patch planned chunks from is let go while the patch runs (its own
// replacement landed first): the patch fetches those chunks instead, each once, and still
// installs the file without falling back to the whole of it.
TEST_F(Patches, ChunksOfAFileLetGoMeanwhileAreFetchedInstead) {
    const std::string other = random_bytes(kPack / 4, 40);
    const std::string fresh = random_bytes(100'000, 41);
    const std::string content = fresh + other.substr(0, other.size() / 2);
    test::write_file(install / "data/other.dat", other);
    const Published p = publish_chunks(content);
    server.objects(p.objects);
    const auto here = chunk_digests(other);
    std::map<std::string, int> expected{{list_object(p), 1}};
    std::size_t from_other = 0;
    for (const auto& entry : p.list.chunks) {
        expected[chunk_object_name(entry.digest)] = 1;
        from_other += here.contains(entry.digest) ? 1 : 0;
    }
    ASSERT_GT(from_other, 0u) << "the patch plans nothing from the installed file";
    ASSERT_FALSE(here.contains(p.list.chunks.front().digest));

    SeedIndex seeds;
    {
        auto fd = platform::Fd(::open((install / "data/other.dat").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        auto chunks = file_chunks(fd.get());
        ASSERT_TRUE(chunks) << chunks.error();
        seeds.add("data/other.dat", std::move(fd), *chunks);
    }
    auto client = platform::HttpClient::build(platform::kUpdateProfile);
    ASSERT_TRUE(client) << client.error();
    const std::string first = chunk_object_name(p.list.chunks.front().digest);
    server.hold(first);
    auto status = make_update_status();
    const PatchSource source{server.url() + "/chunks", p.list_digest, p.list_size, &seeds, nullptr};
    const DownloadTarget target{install, "data/new.dat", sha256_hex(content), content.size()};
    std::optional<Result<InstalledFile>> result;
    std::thread patching([&] {
        result = patch_or_download(*client, source, server.url() + "/files/data/new.dat", target,
                                   Narrator{status.get()}, "new.dat", {});
    });
    server.wait_until_asked(first);
    seeds.let_go("data/other.dat");
    server.let_through(first);
    patching.join();

    ASSERT_TRUE(*result) << result->error();
    EXPECT_TRUE(installed("data/new.dat") == content);
    EXPECT_EQ(server.file_requests(), 0);
    EXPECT_EQ(server.asked(), expected);
}

// Files patched in turn that share chunks no installed file holds: a chunk the first one
// fetched is read from it by the next, so each distinct chunk is asked for once in the run.
TEST_F(Patches, AChunkFetchedForOneFileIsReusedByTheNext) {
    // Text, which compresses: with nothing installed, chunks pay for themselves.
    auto text = [](std::size_t size, std::uint32_t seed) {
        std::mt19937 gen(seed);
        std::string out;
        while (out.size() < size)
            out += fmt::format("entry {} of the shared table: {}\n", out.size(), gen());
        return out;
    };
    const std::string shared = text(400'000, 50);
    const std::map<std::string, std::string> contents = {
        {"data/first.dat", text(60'000, 51) + shared},
        {"data/second.dat", shared + text(60'000, 52)},
    };
    SeedIndex seeds;
    auto client = platform::HttpClient::build(platform::kUpdateProfile);
    ASSERT_TRUE(client) << client.error();
    auto status = make_update_status();
    std::map<std::string, int> expected;
    std::size_t places = 0;
    for (const auto& [key, content] : contents) {
        const Published p = publish_chunks(content);
        server.objects(p.objects);
        expected[list_object(p)] = 1;
        for (const auto& entry : p.list.chunks) {
            expected[chunk_object_name(entry.digest)] = 1;
            ++places;
        }
        const PatchSource source{server.url() + "/chunks", p.list_digest, p.list_size, &seeds,
                                 nullptr};
        const DownloadTarget target{install, key, sha256_hex(content), content.size()};
        auto done = patch_or_download(*client, source, server.url() + "/files/" + key, target,
                                      Narrator{status.get()}, key, {});
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(installed(key) == content) << key;
    }
    ASSERT_LT(expected.size(), places + contents.size()) << "the files share no chunk";
    EXPECT_EQ(server.file_requests(), 0);
    EXPECT_EQ(server.asked(), expected);
}

// A small disk of its own, mounted in a mount namespace of a thread of its own: nothing
// outside sees it, and it goes with the thread. `use` runs on that thread. Why it could not
// be made, if it could not.
std::optional<std::string> on_a_small_disk(const fs::path& at, std::uint64_t bytes,
                                           const std::function<void()>& use) {
    fs::create_directories(at);
    std::optional<std::string> cannot;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    fmt::format("size={}", bytes).c_str()) != 0) {
            cannot = std::strerror(errno);
            return;
        }
        use();
        ::umount2(at.c_str(), MNT_DETACH);
    }).join();
    return cannot;
}

// A release that replaces every installed file, one of them through its chunks, on a disk
// with room for the space check's figure and little more: the old files patches may draw
// on give their room back as their replacements land, so every file comes the first time.
TEST_F(Patches, ARunThatPassesTheSpaceCheckHasRoomForEveryDownload) {
    constexpr std::size_t kFiles = 48;
    constexpr std::size_t kSize = 128 * 1024;
    std::map<std::string, std::string> olds;
    std::map<std::string, std::string> release;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string key = fmt::format("data/part{:02}.bin", i);
        olds[key] = random_bytes(kSize, static_cast<std::uint32_t>(100 + i));
        release[key] = random_bytes(kSize, static_cast<std::uint32_t>(200 + i));
    }
    olds["packed/world.dat"] = random_bytes(1 << 20, 30);
    release["packed/world.dat"] = insert_at(olds["packed/world.dat"], 1 << 19, 4096);
    publish(release, {"packed/world.dat"});
    // The old files take 7 MiB. The check's figure: 32 files in flight, the largest beside the
    // files they replace (1 MiB and 31 of 128 KiB), the 4 KiB world.dat grows by and under
    // 100 KiB of records, about 5 MiB. Holding every old file until the end would take 7 MiB.
    constexpr std::uint64_t kDisk = (7 + 5) * (std::uint64_t{1} << 20) + (512 << 10);
    PatchRun r;
    std::map<std::string, std::string> after;
    const auto cannot = on_a_small_disk(root.path() / "disk", kDisk, [&] {
        install = root.path() / "disk/game";
        for (const auto& [key, content] : olds)
            test::write_file(install / key, content);
        r = run();
        for (const auto& [key, content] : release)
            after[key] = installed(key);
    });
    if (cannot)
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here (" << *cannot
                     << "): the disk space cases need root";

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(after == release);
    EXPECT_EQ(server.file_requests(), static_cast<int>(kFiles));
    for (const char* part : {"No space left", "FAILED", "Retry", "failed verification"})
        EXPECT_TRUE(lines_with(r, part).empty()) << part << ::testing::PrintToString(r.lines);
    EXPECT_EQ(lines_with(r, "  Reused ").size(), 1u);
}

#ifdef VXR_UPDATE_TOOL
// The headless updater killed at random moments of a patch: whatever the moment, the file
// is its old or its new self, and the next run completes it.
TEST_F(Patches, AKillAtAnyMomentLeavesTheOldFileOrTheNew) {
    const std::string old_pack = random_bytes(4 * kPack, 8);
    std::string new_pack = insert_at(old_pack, old_pack.size() / 3, 4096);
    for (std::size_t at = 65536; at < new_pack.size(); at += new_pack.size() / 16)
        new_pack.replace(at, 65536, random_bytes(65536, static_cast<std::uint32_t>(at)));
    publish({{"packed/world.dat", new_pack}}, {"packed/world.dat"});
    const std::string key = platform::hex_encode(std::string_view(
        reinterpret_cast<const char*>(signer.public_key.data()), signer.public_key.size()));
    std::vector<std::string> words = {VXR_UPDATE_TOOL, "--install-dir", install.string(),
                                      "--update-url",  server.url(),    "--fallback-url",
                                      server.url(),    "--public-key",  key};
    auto reset = [&] {
        fs::remove_all(install);
        test::write_file(install / "packed/world.dat", old_pack);
    };
    test::kill_at_random_moments(words, reset, 10, 1.0, [&](int) {
        const std::string left = installed("packed/world.dat");
        EXPECT_TRUE(left == old_pack || left == new_pack) << "a torn file of " << left.size();

        PatchRun next = run();
        EXPECT_EQ(next.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(next.lines);
        EXPECT_TRUE(installed("packed/world.dat") == new_pack);
        EXPECT_TRUE(lines_with(next, "Patch of").empty()) << ::testing::PrintToString(next.lines);
    });
}
#endif

} // namespace
} // namespace vxr::update
