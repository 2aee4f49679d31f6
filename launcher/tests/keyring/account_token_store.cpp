// The refresh-token store against the real kernel key store, inside this program's own
// session keyring.

#include <keyutils.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "account/token_store.hpp"
#include "integration/account_support.hpp"
#include "keyring/keyring_support.hpp"

namespace vxr::account::test {
namespace {

const std::string kNoEntry = "No matching entry found in secure storage";

// Every name a test takes through name() is remembered, so cleanup also covers tests that stop
// early at a failed ASSERT.
class TokenStoreTest : public AccountTest {
  protected:
    // Each name is cleared again until neither search finds it, because one clear may leave a
    // further entry behind. The base TearDown runs last, while the loop still has the whole
    // fixture to work with.
    void TearDown() override {
        // Leave nothing behind in the user's persistent keyring.
        for (const auto& n : names_)
            while (find_in(KEY_SPEC_SESSION_KEYRING, n) >= 0 ||
                   find_in(static_cast<key_serial_t>(persistent_keyring()), n) >= 0)
                clear_refresh_token(n);
        AccountTest::TearDown();
    }
    // The name is recorded before anything is saved under it. It is returned by value, so a later
    // push_back that moves the vector's storage cannot disturb a name a test already holds.
    TokenStoreName name(const std::string& tag) {
        names_.push_back(unique_store_name(tag));
        return names_.back();
    }
    std::vector<TokenStoreName> names_;
};

// Gives a repeatable token of capital letters. Steps of 7 modulo 26 visit all 26 letters before
// repeating: seed 3 starts D, K, R, Y, F (3, 10, 17, 24, then 31 % 26 = 5).
std::string token_of_length(std::size_t n, char seed) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
        t.push_back(static_cast<char>('A' + (seed + i * 7) % 26));
    return t;
}

TEST_F(TokenStoreTest, SavedTokenLoadsBackByteForByteWithItsLengthLogged) {
    struct Case {
        const char* tag;
        std::string token;
    };
    // The strings are 43, 1200 and 29 bytes long. The last one mixes punctuation, a space, a
    // two-byte UTF-8 character and a trailing tab, so trimming or re-encoding would show up, and
    // its length counts bytes, not characters.
    const Case cases[] = {
        {"short", "rt-" + token_of_length(40, 3)},
        {"long", token_of_length(1200, 5)},
        {"bytes", "rt+/=" + token_of_length(20, 9) + " \xC3\xA9\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        auto n = name(c.tag);
        std::string token = secret(c.token);
        ASSERT_TRUE(save_refresh_token(token, n).has_value());
        auto loaded = load_refresh_token(n);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, token);
        std::string len = std::to_string(token.size());
        EXPECT_TRUE(logged("[KEYRING] save OK (token len=" + len + ")"));
        EXPECT_TRUE(logged("[KEYRING] load OK (token len=" + len + ")"));
    }
    // A literal length here does not depend on token.size(), which the loop uses for its own
    // expectations.
    EXPECT_TRUE(logged("[KEYRING] save OK (token len=1200)"));
}

TEST_F(TokenStoreTest, KeyIsInTheSessionKeyringLinkedIntoThePersistentOneForUserAndPossessorOnly) {
    auto n = name("layout");
    ASSERT_TRUE(save_refresh_token(secret("rt-layout-" + token_of_length(30, 1)), n));
    // The final 0 names no destination keyring, so the search links nothing and leaves the layout
    // under test as it was.
    long in_session = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description_of(n).c_str(), 0);
    long persistent = persistent_keyring();
    ASSERT_GE(persistent, 0) << "this kernel has no persistent keyrings";
    long in_persistent =
        keyctl_search(static_cast<key_serial_t>(persistent), "user", description_of(n).c_str(), 0);
    ASSERT_GE(in_session, 0);
    // Equal serial numbers mean one key linked in both places, not two keys with the same
    // contents.
    EXPECT_EQ(in_session, in_persistent);

    char* desc = nullptr;
    ASSERT_GE(keyctl_describe_alloc(static_cast<key_serial_t>(in_session), &desc), 0);
    std::string text(desc);
    std::free(desc);
    // "user;uid;gid;perm;description", perm in hexadecimal.
    std::size_t a = text.find(';'), b = text.find(';', a + 1), c = text.find(';', b + 1),
                d = text.find(';', c + 1);
    // In "user;1000;1000;3f3f0000;x" the separators are at 4, 9, 14 and 23, so this takes the 8
    // digits from position 15. The low 16 bits hold the group and other rights and must be zero;
    // possessor and user rights sit above them.
    unsigned long perm = std::stoul(text.substr(c + 1, d - c - 1), nullptr, 16);
    EXPECT_EQ(text.substr(0, a), "user");
    EXPECT_EQ(perm & 0xFFFFul, 0ul) << "group or other may use the key: " << text;
    EXPECT_NE(perm & KEY_POS_READ, 0ul);
    EXPECT_NE(perm & KEY_USR_READ, 0ul);
    EXPECT_EQ(text.substr(d + 1), description_of(n));
}

TEST_F(TokenStoreTest, SavingTwiceKeepsOnlyTheSecondToken) {
    auto n = name("twice");
    std::string first = secret("rt-first-" + token_of_length(25, 2));
    std::string second = secret("rt-second-" + token_of_length(31, 4));
    ASSERT_TRUE(save_refresh_token(first, n));
    ASSERT_TRUE(save_refresh_token(second, n));
    EXPECT_EQ(load_refresh_token(n), second);
    // And the persistent keyring holds the second one too, not a stale first.
    long id = find_in(static_cast<key_serial_t>(persistent_keyring()), n);
    ASSERT_GE(id, 0);
    void* buffer = nullptr;
    // The returned length bounds the string, so the comparison covers the whole payload. The
    // library allocates the buffer and the caller frees it.
    int len = keyctl_read_alloc(static_cast<key_serial_t>(id), &buffer);
    ASSERT_GE(len, 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), len), second);
    std::free(buffer);
}

TEST_F(TokenStoreTest, LoadAndClearOfAMissingEntryReportTheNoEntryText) {
    auto n = name("empty");
    EXPECT_EQ(load_refresh_token(n), std::nullopt);
    clear_refresh_token(n);
    auto lines = log_lines();
    // Exactly one line per operation, load first; the count is asserted before the lines are
    // indexed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[KEYRING] load returned no entry: " + kNoEntry);
    EXPECT_EQ(lines[1], "[KEYRING] clear failed: " + kNoEntry);
}

TEST_F(TokenStoreTest, ClearRemovesTheTokenFromTheSessionAndThePersistentKeyring) {
    auto n = name("clear");
    ASSERT_TRUE(save_refresh_token(secret("rt-clear-" + token_of_length(33, 6)), n));
    clear_refresh_token(n);
    EXPECT_TRUE(logged("[KEYRING] cleared"));
    EXPECT_LT(find_in(KEY_SPEC_SESSION_KEYRING, n), 0);
    EXPECT_LT(find_in(static_cast<key_serial_t>(persistent_keyring()), n), 0);
    EXPECT_EQ(load_refresh_token(n), std::nullopt);
    // A new session finds nothing either.
    EXPECT_EQ(run_in_new_session("KeyringChild.*",
                                 {"VXR_CHILD_SERVICE=" + n.service, "VXR_CHILD_EXPECT_NONE=1"}),
              0);
}

TEST_F(TokenStoreTest, ANewSessionFindsTheTokenThroughThePersistentKeyring) {
    auto n = name("new-session");
    std::string token = secret("rt-carried-" + token_of_length(64, 8));
    ASSERT_TRUE(save_refresh_token(token, n));
    // The child's session keyring does not hold the parent's key, so the token can reach it only
    // through the persistent keyring. A failed expectation in the child makes its exit status
    // nonzero.
    EXPECT_EQ(run_in_new_session("KeyringChild.*",
                                 {"VXR_CHILD_SERVICE=" + n.service, "VXR_CHILD_EXPECT=" + token}),
              0);
}

TEST_F(TokenStoreTest, ATokenSavedInAnotherSessionIsReplacedByALaterSaveHere) {
    auto n = name("cross");
    std::string theirs = secret("rt-theirs-" + token_of_length(20, 11));
    std::string ours = secret("rt-ours-" + token_of_length(22, 12));
    // The child must have saved before anything below means something, hence ASSERT. This session
    // has not stored the name itself, so the load that follows has to find the child's key.
    ASSERT_EQ(run_in_new_session("KeyringChild.*",
                                 {"VXR_CHILD_SERVICE=" + n.service, "VXR_CHILD_SAVE=" + theirs}),
              0);
    EXPECT_EQ(load_refresh_token(n), theirs);
    ASSERT_TRUE(save_refresh_token(ours, n));
    EXPECT_EQ(run_in_new_session("KeyringChild.*",
                                 {"VXR_CHILD_SERVICE=" + n.service, "VXR_CHILD_EXPECT=" + ours}),
              0);
    clear_refresh_token(n);
    EXPECT_EQ(run_in_new_session("KeyringChild.*",
                                 {"VXR_CHILD_SERVICE=" + n.service, "VXR_CHILD_EXPECT_NONE=1"}),
              0);
}

TEST_F(TokenStoreTest, AnUnusableNameIsReportedByEachOperationInItsOwnWords) {
    // Built directly and not through name(), so TearDown does not try to clear a name the store
    // refuses.
    TokenStoreName bad{"", "refresh_token"};
    EXPECT_EQ(load_refresh_token(bad), std::nullopt);
    auto saved = save_refresh_token(secret("rt-never-stored-123"), bad);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("Entry::new: ")) << saved.error();
    clear_refresh_token(bad);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[KEYRING] Entry::new failed: ")) << lines[0];
    // The logged reason is the same text the caller receives in the error.
    EXPECT_EQ(lines[1], "[KEYRING] save FAILED: " + saved.error());
    EXPECT_TRUE(lines[2].starts_with("[KEYRING] clear Entry::new failed: ")) << lines[2];
}

// Run only as a child in a new session keyring (see run_in_new_session); skipped otherwise.
TEST(KeyringChild, ActsOnTheStoreFromAFreshSession) {
    const char* service = std::getenv("VXR_CHILD_SERVICE");
    if (!service)
        GTEST_SKIP() << "only run from a parent test";
    // Only the service travels through the environment; the account is the same constant that
    // unique_store_name uses, so both processes mean the same entry.
    TokenStoreName n{service, "refresh_token"};
    // The fresh session keyring holds nothing of the parent's.
    EXPECT_LT(find_in(KEY_SPEC_SESSION_KEYRING, n), 0) << "session keyring was not fresh";
    if (const char* save = std::getenv("VXR_CHILD_SAVE")) {
        // There is no fixture here to remove the key: it has to outlive this process, and the
        // parent's TearDown clears it.
        EXPECT_TRUE(save_refresh_token(save, n).has_value());
    } else if (const char* expect = std::getenv("VXR_CHILD_EXPECT")) {
        EXPECT_EQ(load_refresh_token(n), std::optional<std::string>(expect));
    } else {
        // Reached when neither a token to save nor one to expect was passed, which is how the
        // parent's VXR_CHILD_EXPECT_NONE runs arrive here.
        EXPECT_EQ(load_refresh_token(n), std::nullopt);
    }
}

} // namespace
} // namespace vxr::account::test
