#pragma once
// Shared by the account tests: in-process loopback servers standing in for the game back end
// and the identity provider, capture of standard error with a check that no secret the test
// used ever reached it, and draining of the worker channel.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "platform/http.hpp"
#include "support/loopback_server.hpp"
#include "support/stderr_capture.hpp"

namespace vxr::account::test {

using FakeServer = vxr::test::LoopbackServer;
using vxr::test::StderrCapture;

// A loopback port with nobody listening: connecting is refused at once.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Answers `status` with a head that declares `sent` plus `missing` more bytes, sends `sent` and
// closes the connection: a body that breaks off after the status line.
inline void answer_cut_off(httplib::Response& res, int status, std::string sent,
                           std::size_t missing = 100) {
    res.status = status;
    const std::size_t declared = sent.size() + missing;
    res.set_content_provider(
        declared, "application/json",
        [sent = std::move(sent)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= sent.size())
                return false; // the rest never comes
            return sink.write(sent.data() + offset, sent.size() - offset);
        });
}

// Answers `status` with a head that declares a body of `declared` bytes and then sends filler
// until the reader hangs up.
inline void answer_declaring(httplib::Response& res, int status, std::size_t declared) {
    res.status = status;
    res.set_content_provider(
        declared, "application/json", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
            const std::string filler(std::min<std::size_t>(length, 65536), 'x');
            return sink.write(filler.data(), filler.size());
        });
}

// A handler whose answer cannot be read after its status line: a head that declares more
// than any answer may hold, or a body that breaks off after `partial`.
inline httplib::Server::Handler unreadable_answer(int status, bool over_cap, std::string partial) {
    return [=](const httplib::Request&, httplib::Response& res) {
        if (over_cap)
            answer_declaring(res, status, platform::kMaxWholeBodyBytes + 1);
        else
            answer_cut_off(res, status, partial);
    };
}

inline Endpoints endpoints_for(const FakeServer& backend, const FakeServer& idp) {
    return Endpoints{backend.url("/api"), idp.url("/application/o/token/"),
                     idp.url("/application/o/authorize/"), backend.url("/enroll")};
}

inline Endpoints unreachable_endpoints() {
    std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    return Endpoints{base + "/api", base + "/token", base + "/authorize", base + "/enroll"};
}

// Base fixture of every account test: standard error is captured for the whole test, and
// every value registered with secret() must be absent from it at the end.
class AccountTest : public ::testing::Test {
  protected:
    void SetUp() override { capture_.emplace(); }

    void TearDown() override {
        std::string log = capture_->text();
        capture_->restore();
        for (const auto& s : secrets_)
            EXPECT_EQ(log.find(s), std::string::npos) << "a secret value reached the log";
        capture_.reset();
    }

    // Registers a token, password or shared secret the test hands to the code under test.
    std::string secret(std::string value) {
        secrets_.push_back(value);
        return value;
    }

    std::vector<std::string> log_lines() const { return capture_->lines(); }
    std::string log_text() const { return capture_->text(); }

    bool logged(const std::string& line) const {
        for (const auto& l : log_lines())
            if (l == line)
                return true;
        return false;
    }
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : log_lines())
            if (l.starts_with(prefix))
                return true;
        return false;
    }

    std::optional<StderrCapture> capture_;
    std::vector<std::string> secrets_;
};

inline std::vector<account::WorkerEvent> drain(account::Receiver& rx) {
    std::vector<account::WorkerEvent> out;
    while (auto e = rx.try_recv())
        out.push_back(std::move(*e));
    return out;
}

// Requests a fake server saw, guarded for the handlers' threads.
struct Recorded {
    std::mutex lock;
    std::vector<httplib::Request> requests;

    void add(const httplib::Request& r) {
        std::lock_guard g(lock);
        requests.push_back(r);
    }
    std::vector<httplib::Request> all() {
        std::lock_guard g(lock);
        return requests;
    }
};

} // namespace vxr::account::test
