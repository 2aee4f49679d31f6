// The kept manifest's record of validators: what a server's answer lets us keep and send
// back, and a record read back only when it is whole and ours.

#include <gtest/gtest.h>

#include "update/kept_manifest.hpp"

namespace vxr::update {
namespace {

const std::string kUrl = "https://cdn.example/update/manifest.json";

platform::HttpResponse answer(std::vector<platform::Header> headers) {
    platform::HttpResponse r;
    r.status = 200;
    r.headers = std::move(headers);
    r.body = "{}";
    return r;
}

TEST(KeptValidators, OnlyShortVisibleValidatorsAreKept) {
    struct Case {
        const char* label;
        std::vector<platform::Header> headers;
        bool kept;
    };
    const Case cases[] = {
        {"an ETag", {{"ETag", "\"6642f1a0-5f1\""}}, true},
        {"a weak ETag and a date",
         {{"etag", "W/\"6642f1a0-5f1\""}, {"Last-Modified", "Wed, 01 May 2024 12:00:00 GMT"}},
         true},
        {"neither", {{"Content-Type", "application/json"}}, false},
        {"an empty ETag", {{"ETag", ""}}, false},
        {"a control character", {{"ETag", "\"a\x01\""}}, false},
        {"a byte above ASCII", {{"ETag", "\"caf\xC3\xA9\""}}, false},
        {"a line break in the type",
         {{"ETag", "\"a\""}, {"Content-Type", "text/plain\r\nX-Evil: 1"}},
         false},
        {"an endless ETag", {{"ETag", std::string(4096, 'e')}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(validators_of(answer(c.headers), kUrl).has_value(), c.kept);
    }
}

TEST(KeptValidators, GoBackOnlyToTheAddressThatGaveThem) {
    const ManifestValidators v{kUrl, "\"e\"", "Wed, 01 May 2024 12:00:00 GMT", std::nullopt};
    EXPECT_EQ(conditional_headers(v, kUrl),
              (std::vector<platform::Header>{{"If-None-Match", "\"e\""},
                                             {"If-Modified-Since", v.last_modified.value()}}));
    EXPECT_TRUE(conditional_headers(v, "https://mirror.example/update/manifest.json").empty());
    EXPECT_TRUE(conditional_headers(v, kUrl + "?").empty());
}

TEST(KeptValidators, ARecordReadsBackOnlyWhole) {
    const ManifestValidators v{kUrl, "\"e\"", std::nullopt, "application/json"};
    const std::string bytes = "{\"version\": \"1\"}";
    const std::string record = validators_record(v, bytes);
    auto back = parse_validators_record(record);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->validators, v);
    EXPECT_EQ(back->size, bytes.size());
    EXPECT_EQ(back->sha256.size(), 64u);

    auto without = [&](const std::string& line) {
        std::string text = record;
        text.erase(text.find(line), line.size() + 1);
        return text;
    };
    struct Case {
        const char* label;
        std::string text;
    };
    const Case damaged[] = {
        {"empty", ""},
        {"another header", "vexara-kept-manifest 2" + record.substr(record.find('\n'))},
        {"cut off", record.substr(0, record.size() - 1)},
        {"a stray line", record + "stray\n"},
        {"a line twice", record + "etag \"f\"\n"},
        {"no address", without("url " + kUrl)},
        {"no validator", without("etag \"e\"")},
        {"no digest", without("sha256 " + back->sha256)},
        {"a digest in capitals",
         record.substr(0, record.find(back->sha256)) + std::string(64, 'A') + "\n"},
        {"a size that is no number", without("size 16") + "size 16x\n"},
        {"a control character", record + "last-modified a\tb\n"},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(parse_validators_record(c.text).has_value());
    }
}

} // namespace
} // namespace vxr::update
