#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/download.hpp"
#include "update/manifest.hpp"

namespace {

using namespace vxr::update;
using vxr::transfer::is_executable_name;

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseManifest, DefaultsAndUnknownMembers) {
    auto m = parse_manifest(R"({
  "version": "1.2.0", "build_time": "2026-01-02T03:04:05Z", "signature": "ignored",
  "files": {"packed/world.dat": {"hash": ")" +
                            kHash + R"(", "size": 12, "extra": [1, {}]}}
})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.2.0");
    EXPECT_EQ(m->build_time, "2026-01-02T03:04:05Z");
    EXPECT_EQ(m->base_url, std::nullopt);
    EXPECT_TRUE(m->deleted_files.empty());
    EXPECT_EQ(m->update_message, std::nullopt);
    ASSERT_EQ(m->files.size(), 1u);
    const FileInfo& info = m->files.at("packed/world.dat");
    EXPECT_EQ(info, (FileInfo{kHash, 12, false, std::nullopt, std::nullopt}));
}

TEST(ParseManifest, EveryMemberAndNullOptionals) {
    auto m =
        parse_manifest(R"({"version":"v","build_time":"t","base_url":null,"update_message":"hi",
      "deleted_files":["old.dat","packed/old.dat"],
      "files":{"a":{"hash":"h1","size":18446744073709551615,"compressed":true,"archive":"x.zip",
                    "platform":"linux"},
               "b":{"hash":"h2","size":0,"archive":null,"platform":null},
               "a":{"hash":"h3","size":3}}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->base_url, std::nullopt);
    EXPECT_EQ(m->update_message, "hi");
    EXPECT_EQ(m->deleted_files, (std::vector<std::string>{"old.dat", "packed/old.dat"}));
    ASSERT_EQ(m->files.size(), 2u);
    // A repeated key inside "files" replaces the earlier entry.
    EXPECT_EQ(m->files.at("a"), (FileInfo{"h3", 3, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(m->files.at("b"), (FileInfo{"h2", 0, false, std::nullopt, std::nullopt}));

    auto big = parse_manifest(
        R"({"version":"v","build_time":"t","files":{"a":{"hash":"h","size":18446744073709551615,"compressed":true,"archive":"x.zip","platform":"linux"}}})");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->files.at("a"), (FileInfo{"h", 18446744073709551615ull, true, "x.zip", "linux"}));
}

TEST(ParseManifest, ChunkListMembers) {
    auto m = parse_manifest(R"({"version":"v","build_time":"t","files":{
      "big":{"chunk_list_size":18446744073709551615,"hash":"h","size":9,"chunk_list":")" +
                            kHash + R"("},
      "small":{"hash":"h","size":1}}})");
    ASSERT_TRUE(m) << m.error();
    FileInfo big{"h", 9, false, std::nullopt, std::nullopt};
    big.chunk_list = kHash;
    big.chunk_list_size = 18446744073709551615ull;
    EXPECT_EQ(m->files.at("big"), big);
    EXPECT_EQ(m->files.at("small"), (FileInfo{"h", 1, false, std::nullopt, std::nullopt}));
}

struct FailureCase {
    std::string document;
    std::string error;
};

TEST(ParseManifest, Failures) {
    const std::string file = R"("f":{"hash":"h","size":1})";
    const FailureCase cases[] = {
        {R"({"build_time":"t","files":{}})", "missing field `version` at line 1 column 29"},
        {R"({"version":"v","files":{}})", "missing field `build_time` at line 1 column 26"},
        {"{\"version\":\"v\",\n\"build_time\":\"t\"\n}",
         "missing field `files` at line 3 column 1"},
        {R"({"version":"v","build_time":"t","files":{"f":{"size":1}}})",
         "missing field `hash` at line 1 column 55"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h"}}})",
         "missing field `size` at line 1 column 57"},
        {"{\"version\":\"v\",\"build_time\":\"t\",\"files\":{},\n  \"version\":\"w\"}",
         "duplicate field `version` at line 2 column 11"},
        {R"({"version":"v","build_time":"t","files":{},"deleted_files":[],"deleted_files":[]})",
         "duplicate field `deleted_files` at line 1 column 77"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"hash":"h"}}})",
         "duplicate field `hash` at line 1 column 72"},
        {R"({"version":1,"build_time":"t","files":{}})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":"v","build_time":null,"files":{}})",
         "invalid type: null, expected a string at line 1 column 29"},
        {R"({"version":"v","build_time":"t","files":null})",
         "invalid type: null, expected a map at line 1 column 41"},
        {R"({"version":"v","build_time":"t","files":[]})",
         "invalid type: sequence, expected a map at line 1 column 41"},
        {R"({"version":"v","build_time":"t","files":{},"deleted_files":null})",
         "invalid type: null, expected a sequence at line 1 column 60"},
        {R"({"version":"v","build_time":"t","files":{},"deleted_files":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 61"},
        {R"({"version":"v","build_time":"t","files":{},"base_url":5})",
         "invalid type: integer `5`, expected a string at line 1 column 55"},
        {R"({"version":"v","build_time":"t","files":{},"update_message":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 61"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"compressed":null}}})",
         "invalid type: null, expected a boolean at line 1 column 80"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":-1}}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 65"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1.5}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 65"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":"1"}}})",
         "invalid type: string \"1\", expected u64 at line 1 column 65"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":18446744073709551616}}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 65"},
        // A chunk list is named by its digest and its size together.
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":"c"}}})",
         "missing field `chunk_list_size` at line 1 column 83"},
        {R"({"version":"v","build_time":"t","files":{"f":{"chunk_list_size":40,"hash":"h","size":1}}})",
         "missing field `chunk_list` at line 1 column 87"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":5,"chunk_list_size":40}}})",
         "invalid type: integer `5`, expected a string at line 1 column 80"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":null,"chunk_list_size":40}}})",
         "invalid type: null, expected a string at line 1 column 80"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":"c","chunk_list_size":"40"}}})",
         "invalid type: string \"40\", expected u64 at line 1 column 102"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":"c","chunk_list_size":-40}}})",
         "invalid value: integer `-40`, expected u64 at line 1 column 102"},
        {R"({"version":"v","build_time":"t","files":{"f":{"hash":"h","size":1,"chunk_list":"c","chunk_list_size":null}}})",
         "invalid type: null, expected u64 at line 1 column 102"},
        {R"({"version":"v","build_time":"t","files":{"f":[]}})",
         "invalid type: sequence, expected struct FileInfo at line 1 column 46"},
        {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
        {"\"text\"", "invalid type: string \"text\", expected struct Manifest at line 1 column 1"},
        {R"({"version":"v","build_time":"t","files":{)" + file + "}}\n}",
         "trailing characters at line 2 column 1"},
        {R"({"version":"v","build_time":"t","files":{)" + file + "}",
         "EOF while parsing an object at line 1 column 67"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // A JSON fault anywhere is named before a record fault that comes earlier.
        {R"({"version":1,"build_time":"t","files":{}} x)",
         "trailing characters at line 1 column 43"},
        {R"({"version":"v","build_time":"t","files":{"f":{"size":-1,"hash":"h",}}})",
         "trailing comma at line 1 column 68"},
        {R"({"files":{"f":[]},"version":"v","build_time":"t","x":[1e400]})",
         "number out of range at line 1 column 59"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.document);
        ASSERT_FALSE(m) << "accepted: " << c.document;
        EXPECT_EQ(m.error(), c.error) << "document: " << c.document;
    }
}

std::string nest_in_update_message(int depth) {
    // The manifest object itself is level 1.
    return R"({"version":"v","build_time":"t","files":{},"update_message":null,"x":)" +
           std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

TEST(ParseManifest, NestingLimit) {
    EXPECT_TRUE(parse_manifest(nest_in_update_message(128)));
    auto too_deep = parse_manifest(nest_in_update_message(129));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 197");
}

TEST(ParseManifest, OnlyWhitespaceMayFollow) {
    const std::string body = R"({"version":"v","build_time":"t","files":{}})";
    EXPECT_TRUE(parse_manifest(body + " \n\t\r\n"));
    for (std::string tail : {"x", "{}", ",", "\"\"", "\x00"}) {
        if (tail.empty())
            tail.push_back('\0');
        EXPECT_FALSE(parse_manifest(body + "\n" + tail)) << "tail byte " << int(tail[0]);
    }
}

TEST(ManifestWrite, ExactTextOfTheWrittenForm) {
    Manifest m;
    m.version = "1.0";
    m.build_time = "2026-01-01T00:00:00Z";
    m.files["dir/a \"b\"\\c"] = FileInfo{kHash, 1048576, true, "pack.zip", std::nullopt};
    m.deleted_files = {"old\n.dat", "x"};
    EXPECT_EQ(manifest_to_json_pretty(m), R"({
  "version": "1.0",
  "build_time": "2026-01-01T00:00:00Z",
  "base_url": null,
  "files": {
    "dir/a \"b\"\\c": {
      "hash": ")" + kHash + R"(",
      "size": 1048576,
      "compressed": true,
      "archive": "pack.zip",
      "platform": null
    }
  },
  "deleted_files": [
    "old\n.dat",
    "x"
  ],
  "update_message": null
})");

    Manifest empty{"v", "t", "https://cdn.example/x", {}, {}, "msg\u0001"};
    EXPECT_EQ(manifest_to_json_pretty(empty),
              "{\n  \"version\": \"v\",\n  \"build_time\": \"t\",\n  \"base_url\": "
              "\"https://cdn.example/x\",\n  \"files\": {},\n  \"deleted_files\": [],\n"
              "  \"update_message\": \"msg\\u0001\"\n}");
}

TEST(ManifestWrite, ReadBackGivesAnEqualRecordWithoutSignature) {
    const std::string signed_document = R"({"signature":"AAAA","version":"2.0","build_time":"b",
      "base_url":"http://h/u","update_message":"caf\u00e9 \ud83d\ude00",
      "deleted_files":["gone.dat"],
      "files":{"vxr-client":{"hash":"a","size":5,"platform":"linux"},
               "packed\\world.dat":{"hash":"b","size":7,"compressed":true,"archive":"z"},
               "tab\there":{"hash":"c","size":0,"platform":"windows"}}})";
    auto m = parse_manifest(signed_document);
    ASSERT_TRUE(m) << m.error();
    const std::string written = manifest_to_json_pretty(*m);
    EXPECT_EQ(written.find("signature"), std::string::npos);
    EXPECT_NE(written.back(), '\n');
    auto back = parse_manifest(written);
    ASSERT_TRUE(back) << back.error() << "\n" << written;
    EXPECT_EQ(*back, *m);
}

// A file with a chunk list carries its two members after "platform"; files without one are
// written as they always were.
TEST(ManifestWrite, ChunkListFollowsThePlatform) {
    Manifest m;
    m.version = "2";
    m.build_time = "t";
    FileInfo info{kHash, 3145728, false, std::nullopt, "linux"};
    info.chunk_list = kHash;
    info.chunk_list_size = 1720;
    m.files["packed/world.dat"] = info;
    const std::string written = manifest_to_json_pretty(m);
    EXPECT_EQ(written, R"({
  "version": "2",
  "build_time": "t",
  "base_url": null,
  "files": {
    "packed/world.dat": {
      "hash": ")" + kHash + R"(",
      "size": 3145728,
      "compressed": false,
      "archive": null,
      "platform": "linux",
      "chunk_list": ")" + kHash +
                           R"(",
      "chunk_list_size": 1720
    }
  },
  "deleted_files": [],
  "update_message": null
})");
    auto back = parse_manifest(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

// The expiry is written last and only when the release has one; read back, it is the same.
TEST(ManifestWrite, ExpiryComesLastAndOnlyWhenGiven) {
    Manifest m;
    m.version = "2";
    m.build_time = "t";
    EXPECT_TRUE(manifest_to_json_pretty(m).ends_with("\"update_message\": null\n}"));
    m.expires = "2027-01-01T00:00:00Z";
    const std::string written = manifest_to_json_pretty(m);
    EXPECT_TRUE(written.ends_with("\"update_message\": null,\n  \"expires\": "
                                  "\"2027-01-01T00:00:00Z\"\n}"))
        << written;
    auto back = parse_manifest(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    auto null_expiry =
        parse_manifest(R"({"version":"v","build_time":"t","files":{},"expires":null})");
    ASSERT_TRUE(null_expiry) << null_expiry.error();
    EXPECT_FALSE(null_expiry->expires);
    auto number = parse_manifest(R"({"version":"v","build_time":"t","files":{},"expires":1})");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: integer `1`, expected a string at line 1 column 54");
}

// A release is refused from the instant of its expiry on, whatever zone the time is written
// in; one without an expiry never is, and one whose expiry is not a time always is.
TEST(ManifestExpiry, RefusedFromTheInstantItNames) {
    using namespace std::chrono;
    const auto at = sys_days(year{2026} / 12 / 18) + hours(4) + seconds(30); // the clock
    struct Case {
        std::optional<std::string> expires;
        std::optional<std::string> refusal;
    };
    const std::string clock = " (the clock here reads 2026-12-18T04:00:30Z)";
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"2026-12-18T04:00:31Z", std::nullopt},
        {"2026-12-18T04:00:30.000000001Z", std::nullopt},
        {"2036-12-18T04:00:30Z", std::nullopt},
        {"2026-12-18T05:00:31+01:00", std::nullopt},
        {"2026-12-18T04:00:30Z", "Manifest expired on 2026-12-18T04:00:30Z" + clock},
        {"2026-12-18T04:00:29.9Z", "Manifest expired on 2026-12-18T04:00:29.9Z" + clock},
        {"2026-12-18T05:00:29+01:00", "Manifest expired on 2026-12-18T05:00:29+01:00" + clock},
        {"2026-01-01T00:00:00Z", "Manifest expired on 2026-01-01T00:00:00Z" + clock},
        {"next week", "Manifest expiry is not a time: next week"},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.expires = c.expires;
        EXPECT_EQ(expiry_refusal(m, at), c.refusal) << c.expires.value_or("no expiry");
    }
}

struct KeyCase {
    std::string key;
    std::string download;
    bool launcher;
    bool inside;
};

TEST(ManifestKeys, Rules) {
    const KeyCase cases[] = {
        {"vxr-client", "vxr-client", false, true},
        {"packed/world.dat", "world.dat", false, true},
        {"packed\\world.dat", "world.dat", false, true},
        {"packed/packed/a.dat", "packed/a.dat", false, true},
        {"data\\sub\\b.dat", "data/sub/b.dat", false, true},
        {"Packed/x.dat", "Packed/x.dat", false, true},
        {"apacked/x.dat", "apacked/x.dat", false, true},
        {"vxr-launcher", "vxr-launcher", true, true},
        {"bin/vxr-launcher", "bin/vxr-launcher", true, true},
        {"vxr-launcher.cfg", "vxr-launcher.cfg", false, true},
        {"vxr-launcher.update", "vxr-launcher.update", false, true},
        // Only a last component of exactly "vxr-launcher" names the launcher.
        {"data/not-vxr-launcher", "data/not-vxr-launcher", false, true},
        {"not-vxr-launcher", "not-vxr-launcher", false, true},
        {"bin\\vxr-launcher", "bin/vxr-launcher", true, true},
        {"bin/vxr-launcher/", "bin/vxr-launcher/", false, true},
        {"a..b/c..", "a..b/c..", false, true},
        {"./a", "./a", false, true},
        {"../outside", "../outside", false, false},
        {"packed/../../etc/passwd", "../../etc/passwd", false, false},
        {"..\\x", "../x", false, false},
        {"packed\\..\\..\\x", "../../x", false, false},
        {"a/..", "a/..", false, false},
        {"/etc/passwd", "/etc/passwd", false, false},
        {"\\abs", "/abs", false, false},
        {"", "", false, false},
        {".", ".", false, false},
        {"./", "./", false, false},
        // A NUL ends the name the system sees: "..\0/x" would open the parent directory.
        {std::string("..\0/x", 5), std::string("..\0/x", 5), false, false},
        {std::string("a\0b", 3), std::string("a\0b", 3), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_path(c.key), c.download) << "key " << c.key;
        EXPECT_EQ(is_launcher_entry(c.key), c.launcher) << "key " << c.key;
        EXPECT_EQ(key_stays_inside(c.key), c.inside) << "key " << c.key;
    }
}

Manifest with_keys(const std::vector<std::pair<std::string, std::optional<std::string>>>& keys) {
    Manifest m;
    for (const auto& [key, platform] : keys)
        m.files[key] = FileInfo{kHash, 1, false, std::nullopt, platform};
    return m;
}

// Keys that no folder can hold, each refused with its reason; every other key of this
// platform is kept. The limits are small so that the table stays readable: names of at most
// 8 bytes, paths of at most 24 with a 10-byte installation directory ("/opt/games").
TEST(ManifestKeys, KeysNoFolderCanHoldAreRefused) {
    struct Case {
        std::string key;
        std::optional<std::string> why; // nullopt: kept
    };
    const NameLimits limits{8, 24};
    const std::vector<Case> cases = {
        {"client", std::nullopt},
        {"data/a.ini", std::nullopt},
        {"p\\w.dat", std::nullopt},      // a backslash is part of the name here
        {"12345678", std::nullopt},      // exactly the name limit
        {"1234567/9012", std::nullopt},  // 10 + 1 + 12 = 23 bytes
        {"1234567/90123", std::nullopt}, // exactly the path limit
        {"1234567/901234", "the path is longer than 24 bytes"},
        {"123456789", "a name is longer than 8 bytes"},
        {"d/123456789", "a name is longer than 8 bytes"},
        {"../x", "it leaves the installation directory"},
        {"/etc/x", "it leaves the installation directory"},
        {"", "it leaves the installation directory"},
        {"t/", "it has an empty name in it"},
        {"e//f", "it has an empty name in it"},
        {"./g", "it has a \".\" in it"},
        {"h/./i", "it has a \".\" in it"},
        {"h/.", "it has a \".\" in it"},
        // A file where another key needs a folder: neither can be installed.
        {"k", "the key \"k/l\" needs it as a folder"},
        {"k/l", "the key \"k\" is a file on its way"},
        {"m/n", "the key \"m/n/o/p\" needs it as a folder"},
        {"m/n/o/p", "the key \"m/n\" is a file on its way"},
        {"m/q", std::nullopt},
        // The launcher entry becomes "vxr-launcher" beside the launcher, not a file at its key.
        {"k/vxr-launcher", std::nullopt},
        {"./e//f/vxr-launcher", std::nullopt},
        {"../vxr-launcher", "it leaves the installation directory"},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;
    for (const auto& c : cases)
        keys.emplace_back(c.key, std::nullopt);
    // Entries of another platform are never installed, so they neither count nor conflict.
    keys.emplace_back("m/q/r", "windows");
    keys.emplace_back("../w", "windows");
    const Manifest m = with_keys(keys);

    const std::vector<RefusedKey> refused =
        refused_keys(m, std::string_view("/opt/games").size(), limits);

    std::vector<RefusedKey> expected;
    for (const auto& c : cases)
        if (c.why)
            expected.push_back({c.key, *c.why});
    std::sort(expected.begin(), expected.end(),
              [](const RefusedKey& a, const RefusedKey& b) { return a.key < b.key; });
    std::string listed;
    for (const auto& r : refused)
        listed += r.key + " (" + r.why + ")\n";
    ASSERT_EQ(refused.size(), expected.size()) << listed;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(refused[i].key, expected[i].key);
        EXPECT_EQ(refused[i].why, expected[i].why) << "key " << expected[i].key;
    }
}

TEST(ManifestKeys, LocalPathKeepsTheKeyAsWritten) {
    EXPECT_EQ(local_path("/opt/vxr", "packed\\world.dat"), "/opt/vxr/packed\\world.dat");
    EXPECT_EQ(local_path("/opt/vxr", "packed\\world.dat").filename(), "packed\\world.dat");
    EXPECT_EQ(local_path("/opt/vxr", "packed/world.dat"), "/opt/vxr/packed/world.dat");
    EXPECT_EQ(local_path(".", "vxr-client"), "./vxr-client");
}

TEST(ManifestKeys, ExecutableNames) {
    const std::pair<std::string, bool> cases[] = {
        {"vxr-client", true},          {"vxr-launcher", true},    {"vxr-diagnostic", true},
        {"vxr-launcher.update", true}, {"anything.update", true}, {"vxr-client.old", false},
        {"world.dat", false},          {"update", false},         {"vxr-launcher.cfg", false},
    };
    for (const auto& [name, executable] : cases)
        EXPECT_EQ(is_executable_name(name), executable) << "name " << name;
}

TEST(ReleaseTime, ReadsOnlyWhatIsAPointInTime) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-01-02T03:04:05Z", 1767323045},
        {"2026-01-02t03:04:05z", 1767323045},
        {"2026-01-02T04:04:05+01:00", 1767323045},
        {"2026-01-01T23:04:05-04:00", 1767323045},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-01-01T00:00:00Z ", std::nullopt},
        {"2026-01-01T00:00:00.Z", std::nullopt},
        {"2026-1-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        auto t = parse_release_time(text);
        ASSERT_EQ(t.has_value(), seconds.has_value()) << text;
        if (t) {
            EXPECT_EQ(t->seconds, *seconds) << text;
        }
    }
    auto fine = parse_release_time("2026-01-02T03:04:05.123456789123Z");
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->nanoseconds, 123456789);
}

} // namespace
