// Bodies compressed for the way, as a CDN sends them: the loopback server answers with a
// zstd frame and "Content-Encoding: zstd" when the request accepts zstd. Documents read whole
// (news, the manifest) accept it and are capped by their decoded size; files never accept it.

#include <zstd.h>

#include <map>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "release_support.hpp"
#include "update/manifest.hpp"
#include "update/update_worker.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

using namespace std::chrono_literals;

std::string zstd_frame(std::string_view bytes) {
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
    if (ZSTD_isError(n))
        throw std::runtime_error(ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

// Bytes no coding makes smaller: their frame is longer than they are.
std::string incompressible(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Serves each path's body, compressed with zstd when the path says so and the request
// accepts zstd, and remembers the Accept-Encoding of every request ("" when none was sent).
class CodingServer {
  public:
    CodingServer() {
        server_.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock_);
            const std::string accepted = req.get_header_value("Accept-Encoding");
            accept_encoding_[req.path].push_back(accepted);
            auto it = bodies_.find(req.path);
            if (it == bodies_.end()) {
                res.status = 404;
                return;
            }
            // A type the server library never compresses on its own (it would for text).
            const auto& [body, compress] = it->second;
            if (compress && accepted.find("zstd") != std::string::npos) {
                res.set_content(zstd_frame(body), "application/octet-stream");
                res.set_header("Content-Encoding", "zstd");
            } else {
                res.set_content(body, "application/octet-stream");
            }
        });
        server_.start();
    }

    enum class Coding { AsIs, ZstdWhenAccepted };
    void serve(const std::string& path, std::string body, Coding coding) {
        std::lock_guard guard(lock_);
        bodies_[path] = {std::move(body), coding == Coding::ZstdWhenAccepted};
    }
    std::vector<std::string> accept_encoding(const std::string& path) {
        std::lock_guard guard(lock_);
        return accept_encoding_[path];
    }
    std::string url(const std::string& path) const { return server_.url(path); }

  private:
    std::mutex lock_;
    std::map<std::string, std::pair<std::string, bool>> bodies_;
    std::map<std::string, std::vector<std::string>> accept_encoding_;
    test::TestServer server_;
};

// ---- One document against its cap --------------------------------------------------------

struct CappedBody {
    std::string label;
    std::string body;
    CodingServer::Coding coding;
    bool whole; // read whole; otherwise refused as larger than the cap
};

void PrintTo(const CappedBody& c, std::ostream* os) {
    *os << c.label;
}

class CompressedBodies : public ::testing::TestWithParam<CappedBody> {};

constexpr std::size_t kCap = 100'000;

// A compressed body is held to the cap by its decoded bytes, and one that inflates past the
// cap fails in the very words of a plain body that is too long. Its Content-Length, the
// compressed size, decides nothing: a frame longer than the cap may hold a body that fits.
TEST_P(CompressedBodies, AreCappedByTheirDecodedSize) {
    const CappedBody& c = GetParam();
    CodingServer server;
    server.serve("/doc", c.body, c.coding);
    auto client = platform::HttpClient::build(platform::kUpdateProfile);
    ASSERT_TRUE(client.has_value()) << client.error();

    auto response = client->send(platform::document_get(server.url("/doc")), kCap);

    const bool encoded = c.coding == CodingServer::Coding::ZstdWhenAccepted;
    if (encoded && c.whole) {
        EXPECT_GT(zstd_frame(c.body).size(), kCap) << "meant to declare more than the cap";
    }
    if (c.whole) {
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(response->body == c.body) << "got " << response->body.size() << " bytes";
        EXPECT_EQ(response->header("Content-Encoding").value_or(""), encoded ? "zstd" : "");
    } else {
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), "response body larger than 100000 bytes");
    }
    const auto asked = server.accept_encoding("/doc");
    ASSERT_EQ(asked.size(), 1u);
    for (const char* coding : {"gzip", "deflate", "br", "zstd"})
        EXPECT_NE(asked[0].find(coding), std::string::npos) << asked[0] << " lacks " << coding;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedBodies,
    ::testing::Values(
        CappedBody{"PlainAtTheCap", incompressible(kCap), CodingServer::Coding::AsIs, true},
        CappedBody{"PlainPastTheCap", incompressible(kCap + 1), CodingServer::Coding::AsIs, false},
        CappedBody{"CompressedFrameLongerThanTheCap", incompressible(kCap),
                   CodingServer::Coding::ZstdWhenAccepted, true},
        CappedBody{"CompressedOneBytePastTheCap", incompressible(kCap + 1),
                   CodingServer::Coding::ZstdWhenAccepted, false},
        CappedBody{"TinyFrameInflatingFarPastTheCap", std::string(kCap * 50, ' '),
                   CodingServer::Coding::ZstdWhenAccepted, false}),
    [](const auto& info) { return info.param.label; });

// ---- A whole update run ------------------------------------------------------------------

struct NewsCase {
    std::string label;
    std::string news;
    std::vector<std::string> shown;
};

void PrintTo(const NewsCase& c, std::ostream* os) {
    *os << c.label;
}

class CompressedDocuments : public ::testing::TestWithParam<NewsCase> {};

// News and the manifest arrive compressed and count decoded: the signature holds, the news
// shows, news that inflates past its cap leaves the default news. Files are asked for without
// Accept-Encoding even where the server would compress them, and land as stored.
TEST_P(CompressedDocuments, ReachTheWorkerDecodedWhileFilesTravelAsStored) {
    const NewsCase& c = GetParam();
    ::unsetenv("VXR_DEV");
    test::TempDir root("vxr-coding");
    const std::vector<test::Entry> entries = {{"vxr-client", "client v1"},
                                              {"data/notes.txt", std::string(50'000, 'a')}};
    test::Signer signer;
    CodingServer server;
    const auto coded = CodingServer::Coding::ZstdWhenAccepted;
    server.serve("/main/news.txt", c.news, coded);
    server.serve("/main/manifest.json", test::signed_doc(test::manifest_json(entries), signer),
                 coded);
    for (const auto& e : entries)
        server.serve("/main/files/" + download_path(e.key), e.content, coded);

    UpdateConfig config;
    config.install_dir = root.path() / "game";
    config.update_base_url = server.url("/main");
    config.update_fallback_url = server.url("/fallback");
    config.public_key = signer.public_key;
    WorkerOptions options;
    options.download.retry_pause = 0ms;
    auto status = make_update_status();
    test::StderrCapture capture;
    const UpdateOutcome outcome = run_update_worker(status, config, options);
    capture.restore();

    EXPECT_EQ(outcome, UpdateOutcome::Ready) << ::testing::PrintToString(capture.lines());
    EXPECT_EQ(status->snapshot().news, c.shown);
    for (const auto& e : entries) {
        EXPECT_EQ(test::read_file(root.path() / "game" / e.key), e.content) << e.key;
        const auto asked = server.accept_encoding("/main/files/" + download_path(e.key));
        EXPECT_EQ(asked, std::vector<std::string>{""}) << e.key;
    }
    for (const char* document : {"/main/news.txt", "/main/manifest.json"}) {
        const auto asked = server.accept_encoding(document);
        ASSERT_EQ(asked.size(), 1u) << document;
        EXPECT_NE(asked[0].find("zstd"), std::string::npos) << document << ": " << asked[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompressedDocuments,
                         ::testing::Values(NewsCase{"NewsShown",
                                                    "Season two\r\nNew map: the Salt Flats\n",
                                                    {"Season two", "New map: the Salt Flats"}},
                                           NewsCase{"NewsInflatingPastItsCapIsLeftOut",
                                                    std::string(std::size_t{2} << 20, '\n'),
                                                    default_news()}),
                         [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::update
