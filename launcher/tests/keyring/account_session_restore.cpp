// Session restore, and the parts of the e-mail sign-in that write the store.

#include <string>

#include <gtest/gtest.h>

#include "account/password_sign_in.hpp"
#include "account/session_restore.hpp"
#include "integration/account_support.hpp"
#include "keyring/keyring_support.hpp"

namespace vxr::account::test {
namespace {

// Session restore and password sign-in run here against loopback HTTP fakes and a key in the
// kernel's session keyring, and are judged by the events on the channel, the key's final content
// and the log. A test usually preloads a token, builds Fakes with the token answer it wants, calls
// the flow and drains the channel. The back end's name lookup reads the store while the flow is
// still waiting for that answer, which shows whether a new token was saved first. The store is
// wiped after each test.
class StoreFlowTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        store_ = unique_store_name("flow");
    }
    void TearDown() override {
        // The key belongs to the session keyring and not to this object, so it would outlive the
        // test if it were not removed here.
        wipe(store_);
        AccountTest::TearDown();
    }
    // Puts a token in the store without going through the code under test's log.
    void preload(const std::string& token) {
        // For a "user" key, add_key overwrites the payload when the keyring already holds one with
        // the same description, so a second preload replaces the token. An empty token is refused
        // by the kernel.
        key_serial_t id = add_key("user", description_of(store_).c_str(), token.data(),
                                  token.size(), KEY_SPEC_SESSION_KEYRING);
        // A fatal assertion leaves only this helper: the test is marked failed, but its body
        // carries on after the call.
        ASSERT_GE(id, 0);
    }
    TokenStoreName store_;
};

// A token endpoint and a back end; the back end notes what the store held when the
// display name was asked for (that is, before the Authenticated event).
struct Fakes {
    FakeServer backend, idp;
    Recorded token_requests;
    int token_status = 200;
    std::string token_body;
    bool cut_off = false; // the token answer's body breaks off after the status line
    // Empty both when the lookup never came and when the store held nothing at that moment;
    // comparing it with a token fails in either case.
    std::optional<std::string> store_at_name_lookup;
    // Not owned. The store name must outlive the servers, because the lookup handler reads through
    // this pointer.
    const TokenStoreName* store = nullptr;

    // The handlers capture `this`, so the object has to stay where it was built. Routes are
    // registered before either server starts.
    Fakes(const TokenStoreName& s, int status, std::string body)
        : token_status(status), token_body(std::move(body)), store(&s) {
        idp.http.Post("/application/o/token/",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          token_requests.add(req);
                          if (cut_off) {
                              answer_cut_off(res, token_status, R"({"access_token":"at-)");
                              return;
                          }
                          res.status = token_status;
                          res.set_content(token_body, "application/json");
                      });
        // The password login gives the same status and body as the token endpoint, so one set of
        // constructor arguments drives either flow.
        auto login = [this](const httplib::Request&, httplib::Response& res) {
            res.status = token_status;
            res.set_content(token_body, "application/json");
        };
        backend.http.Post("/api/auth/launcher-login", login);
        backend.http.Get("/api/auth/me/characters",
                         [this](const httplib::Request&, httplib::Response& res) {
                             store_at_name_lookup = peek(*store);
                             res.set_content(R"({"display_name":"Rook"})", "application/json");
                         });
        backend.start();
        idp.start();
    }
    Endpoints endpoints() const { return endpoints_for(backend, idp); }
};

// An answer that settles the matter (400, 401, or a 2xx without a usable token) clears the store.
// A 5xx or a refused connection says nothing about the token, so it stays for a later try.
TEST_F(StoreFlowTest, RestoreKeepsOrClearsTheStoredTokenByWhatTheFailureSays) {
    struct Case {
        const char* label;
        int status;       // 0: nobody listens
        const char* body; // null: the body breaks off
        bool cleared;
    };
    const Case cases[] = {
        {"400 invalid grant", 400, R"({"error":"invalid_grant"})", true},
        {"401", 401, "", true},
        {"2xx not a token answer", 200, "<html>login</html>", true},
        {"503", 503, "maintenance", false},
        {"500", 500, "", false},
        {"connection refused", 0, "", false},
        // A body that breaks off after the status line does not hide the provider's verdict.
        {"400 whose body breaks off", 400, nullptr, true},
        {"2xx whose body breaks off", 200, nullptr, true},
        {"503 whose body breaks off", 503, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cases with equal status share a token, for example "rt-stored-503-77" twice; the wipe
        // and fresh preload below keep them apart.
        const std::string stored =
            secret(std::string("rt-stored-") + std::to_string(c.status) + "-77");
        wipe(store_);
        preload(stored);
        // The log grows across the loop, so this index marks where the current case's own lines
        // begin.
        std::size_t before = log_lines().size();
        auto channel = account::make_channel();
        if (c.status == 0) {
            restore_session(channel.tx, unreachable_endpoints(), stored, store_);
        } else {
            Fakes fakes(store_, c.status, c.body ? c.body : "");
            // A null body cannot be made into a std::string, so it is passed as "" and this flag
            // carries the difference from a body that is really empty.
            fakes.cut_off = c.body == nullptr;
            restore_session(channel.tx, fakes.endpoints(), stored, store_);
            // Exactly one request: a failure, even a 503, is not retried within the call.
            EXPECT_EQ(fakes.token_requests.all().size(), 1u);
        }
        EXPECT_TRUE(drain(channel.rx).empty()) << "nothing is shown";
        auto lines = log_lines();
        std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
        if (c.cleared) {
            EXPECT_EQ(peek(store_), std::nullopt);
            EXPECT_EQ(mine, std::vector<std::string>{"[KEYRING] cleared"});
        } else {
            EXPECT_EQ(peek(store_), stored);
            EXPECT_TRUE(mine.empty());
        }
    }
}

TEST_F(StoreFlowTest, RestoreWithRotationStoresTheNewTokenBeforeSigningIn) {
    // The characters +, / and = have to reach the form body as %2B, %2F and %3D; a bare + would be
    // decoded as a space.
    const std::string old_token = secret("rt-old+/=4410");
    const std::string new_token = secret("rt-rotated-4410");
    const std::string access = secret("at-restored-4410");
    preload(old_token);
    Fakes fakes(store_, 200,
                R"({"access_token":")" + access + R"(","refresh_token":")" + new_token + R"("})");
    auto channel = account::make_channel();
    restore_session(channel.tx, fakes.endpoints(), old_token, store_);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* auth = std::get_if<account::Authenticated>(&events[0]);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->display_name, "Rook");
    EXPECT_EQ(auth->access_token, access);
    EXPECT_EQ(auth->refresh_token, new_token);
    EXPECT_EQ(fakes.store_at_name_lookup, new_token);
    EXPECT_EQ(peek(store_), new_token);
    auto reqs = fakes.token_requests.all();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              "grant_type=refresh_token&client_id=vxr-launcher&refresh_token=rt-old%2B%2F%3D4410");
    EXPECT_TRUE(logged("[KEYRING] save OK (token len=" + std::to_string(new_token.size()) + ")"));
}

TEST_F(StoreFlowTest, RestoreWithoutRotationKeepsTheStoredTokenAndSendsNone) {
    const std::string old_token = secret("rt-kept-5520");
    preload(old_token);
    // An explicit JSON null counts as no new token: the event carries nullopt and the store is
    // left as it was.
    Fakes fakes(store_, 200, R"({"access_token":"at-5520","refresh_token":null})");
    secret("at-5520");
    auto channel = account::make_channel();
    restore_session(channel.tx, fakes.endpoints(), old_token, store_);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* auth = std::get_if<account::Authenticated>(&events[0]);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->refresh_token, std::nullopt);
    EXPECT_EQ(auth->access_token, "at-5520");
    EXPECT_EQ(peek(store_), old_token);
    // The old token was handed in as an argument, so no load is logged either, and neither a save
    // nor a clear may appear.
    EXPECT_FALSE(logged_prefix("[KEYRING]"));
}

TEST_F(StoreFlowTest, PasswordSignInSavesTheRefreshTokenBeforeTheNameLookup) {
    const std::string refresh = secret("rt-pw-6630");
    const std::string password = secret("hunter2-6630");
    secret("at-pw-6630");
    Fakes fakes(store_, 200,
                R"({"access_token":"at-pw-6630","refresh_token":")" + refresh + R"("})");
    auto channel = account::make_channel();
    password_sign_in(channel.tx, fakes.endpoints(), "ann@example.com", password, store_);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* auth = std::get_if<account::Authenticated>(&events[0]);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->refresh_token, refresh);
    EXPECT_EQ(fakes.store_at_name_lookup, refresh);
    EXPECT_TRUE(logged("[KEYRING] save OK (token len=" + std::to_string(refresh.size()) + ")"));
}

// Unlike a restore, where a 401 condemns the stored token, a 401 here concerns the typed password
// and must not touch the store.
TEST_F(StoreFlowTest, AFailedPasswordSignInLeavesTheStoredTokenAlone) {
    const std::string stored = secret("rt-untouched-7740");
    preload(stored);
    Fakes fakes(store_, 401, R"({"detail":"bad"})");
    auto channel = account::make_channel();
    password_sign_in(channel.tx, fakes.endpoints(), "ann@example.com", secret("wrong-7740"),
                     store_);
    ASSERT_EQ(drain(channel.rx).size(), 1u);
    EXPECT_EQ(peek(store_), stored);
    EXPECT_FALSE(logged_prefix("[KEYRING]"));
}

} // namespace
} // namespace vxr::account::test
