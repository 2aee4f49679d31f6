#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/canonical_json.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "json/json_value.hpp"
#include "json/pretty_json.hpp"

namespace {

using vxr::json::DuplicateNames;
using vxr::json::pretty_json;
using vxr::json::read_json;
using vxr::test::canonical_json;
using vxr::update::signed_message;

struct Case {
    std::string input;
    std::string canonical; // expected bytes, or the expected error text
};

void expect_canonical(const Case& c) {
    auto value = read_json(c.input, DuplicateNames::KeepLast);
    ASSERT_TRUE(value) << "input: " << c.input << "\nerror: " << value.error();
    auto bytes = canonical_json(*value);
    ASSERT_TRUE(bytes) << "input: " << c.input << "\nerror: " << bytes.error();
    EXPECT_EQ(*bytes, c.canonical) << "input: " << c.input;
    // Members held in document order must give the same bytes.
    auto unsorted = read_json(c.input, DuplicateNames::KeepAll);
    ASSERT_TRUE(unsorted) << "input: " << c.input;
    EXPECT_EQ(canonical_json(*unsorted).value_or("<error>"), c.canonical)
        << "document order, input: " << c.input;
    // The bytes a signature covers are written while reading, without the tree.
    EXPECT_EQ(signed_message(c.input).value_or("<error>"), c.canonical)
        << "signed bytes, input: " << c.input;
}

TEST(CanonicalJson, Numbers) {
    const Case cases[] = {
        {"0", "0"},
        {"-5", "-5"},
        {"100.0", "100.0"},
        {"1E2", "100.0"},
        {"2.5E+3", "2500.0"},
        {"123.456e5", "12345600.0"},
        {"12.34", "12.34"},
        {"-12.5", "-12.5"},
        {"0.001234", "0.001234"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1e21", "1e21"},
        {"1e-7", "1e-7"},
        {"1.5e-7", "1.5e-7"},
        {"1.234e33", "1.234e33"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1234567890123456.5", "1234567890123456.5"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"0.0", "0.0"},
        {"0e10", "0.0"},
        {"-0.0", "-0.0"},
        {"-0", "-0.0"},
        {"1e-400", "0.0"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1.0e0", "1.0"},
        {"[1,-1,1.0,-1.5e300]", "[1,-1,1.0,-1.5e300]"},
    };
    for (const auto& c : cases)
        expect_canonical(c);
}

TEST(CanonicalJson, StringsAndEscapes) {
    const Case cases[] = {
        {R"("\u0041")", R"("A")"},
        {R"("a\/b")", R"("a/b")"},
        {R"("\"\\")", R"("\"\\")"},
        {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {R"("\u0008\u0009\u000A\u000C\u000D")", R"("\b\t\n\f\r")"},
        {R"("\u0000\u0001\u000b\u001F")", R"("\u0000\u0001\u000b\u001f")"},
        {R"("\u007f")", "\"\x7f\""},
        {R"("\u00e9\u20AC")", "\"\xc3\xa9\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"\"\xf0\x9f\x98\x80 raw\"", "\"\xf0\x9f\x98\x80 raw\""},
        {R"({"\u0041":"\u0042"})", R"({"A":"B"})"},
    };
    for (const auto& c : cases)
        expect_canonical(c);
}

TEST(CanonicalJson, ObjectsSortedAndDeduplicated) {
    const Case cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {" {\n \"a\" : [ 1 , true , false , null ] ,\t\"b\":{ } ,\"c\":[ ]}\r\n",
         R"({"a":[1,true,false,null],"b":{},"c":[]})"},
        {R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":null})",
         R"({"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}})"},
        // Upper case before lower case before non-ASCII: plain byte order.
        {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"a\":4}", "{\"Z\":3,\"a\":4,\"z\":2,\"\xc3\xa9\":1}"},
        // U+FF61 sorts before U+1F600 in UTF-8 (EF < F0) though not in UTF-16.
        {"{\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\xa1\":2}",
         "{\"\xef\xbd\xa1\":2,\"\xf0\x9f\x98\x80\":1}"},
        {R"({"ab":1,"a":2,"b":3})", R"({"a":2,"ab":1,"b":3})"},
        // A repeated name counts once, with its last value, at every level.
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"o":{"k":"first","k":"second"},"k":[]})", R"({"k":[],"o":{"k":"second"}})"},
        {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
        // Names alike for more than eight bytes after a shared start, names that are the
        // start of others, a NUL after the end of another name, a long name repeated.
        {R"({"pre/abcdefghij2":1,"pre/abcdefghij1":2,"pre/abcdefgh":3,"pre/abcdefghij1":4,)"
         R"("pre/abcdefgh\u0000":5,"pre/abcdefgh\u0000\u0000":6,"pre/":7,"pre/abcdefgh":8})",
         R"({"pre/":7,"pre/abcdefgh":8,"pre/abcdefgh\u0000":5,"pre/abcdefgh\u0000\u0000":6,)"
         R"("pre/abcdefghij1":4,"pre/abcdefghij2":1})"},
        {R"({"zzzzzzzzzzzzzzzzzz":1,"zzzzzzzzzzzzzzzz":2,"zzzzzzzzzzzzzzzzzz":3,"zzzzzzzzz":4})",
         R"({"zzzzzzzzz":4,"zzzzzzzzzzzzzzzz":2,"zzzzzzzzzzzzzzzzzz":3})"},
    };
    for (const auto& c : cases)
        expect_canonical(c);
}

TEST(CanonicalJson, LargeObjectInScrambledOrder) {
    // Many names sharing long starts in groups, out of order and repeated, so that the sort
    // of the signed bytes has to tell names apart far past their common start. The tree,
    // which sorts whole names, is the reference.
    std::string doc = "{";
    for (int i = 0; i < 3000; ++i) {
        const int n = i * 7919 % 2000; // 3000 members over 2000 names
        doc += (i ? ",\"" : "\"") + std::string("data/region_") + std::to_string(n % 13) +
               "/chunk_" + std::to_string(n) + (n % 3 ? ".dat" : ".dat.part") +
               "\":" + std::to_string(i);
    }
    doc += "}";
    auto tree = read_json(doc, DuplicateNames::KeepLast);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(tree->members.size(), 2000u);
    const std::string expected = canonical_json(*tree).value_or("<error>");
    EXPECT_EQ(signed_message(doc).value_or("<error>"), expected);
}

TEST(CanonicalJson, ManifestOfManyMegabytes) {
    // A manifest's shape at the size where its bytes are written into huge pages and its list
    // of files, megabytes long, is moved past the short members around it.
    std::string doc = R"({"version":"2.0","build_time":"2026-01-01T00:00:00Z","base_url":null,)"
                      R"("files":{)";
    for (int i = 0; i < 40000; ++i)
        doc += (i ? ",\"" : "\"") + std::string("data/chunk_") + std::to_string(i * 7919 % 40000) +
               R"(.dat":{"size":)" + std::to_string(i) + R"(,"hash":")" +
               std::string(64, static_cast<char>('a' + i % 6)) + R"(","compressed":false})";
    doc += R"(},"deleted_files":["old/a.dat","old/b.dat"],"update_message":"Bigger world"})";
    ASSERT_GT(doc.size(), std::size_t{4} << 20);
    auto tree = read_json(doc, DuplicateNames::KeepLast);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(signed_message(doc).value_or("<error>"), canonical_json(*tree).value_or(""));
}

TEST(CanonicalJson, SmallObjectsInEveryOrder) {
    // Few members are put in order where they lie: members of unequal lengths, a repeated
    // name, the last member moving first, an object nested in one. The tree is the reference.
    struct Member {
        std::string name, value;
    };
    const std::vector<Member> members = {
        {"b", "[1,2,3]"},   {"a", "1"},    {"dd", R"({"y":"long value","x":[]})"},
        {"a", "\"again\""}, {"c", "null"}, {"e", "{}"}};
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    int checked = 0;
    do {
        std::string doc = "{";
        for (std::size_t i : order)
            doc += (doc.size() > 1 ? ",\"" : "\"") + members[i].name + "\":" + members[i].value;
        doc += "}";
        auto tree = read_json(doc, DuplicateNames::KeepLast);
        ASSERT_TRUE(tree) << tree.error();
        ASSERT_EQ(signed_message(doc).value_or("<error>"), canonical_json(*tree).value_or(""))
            << doc;
        ++checked;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(checked, 720);

    // Eight members and nine, on either side of the in-place order, reversed.
    for (int count : {8, 9}) {
        std::string doc = "{";
        for (int i = count; i > 0; --i)
            doc += (i < count ? ",\"m" : "\"m") + std::to_string(i) +
                   "\":" + std::string(static_cast<std::size_t>(i), '7');
        doc += "}";
        auto tree = read_json(doc, DuplicateNames::KeepLast);
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_EQ(signed_message(doc).value_or("<error>"), canonical_json(*tree).value_or(""))
            << doc;
    }
}

std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, ValueCountLimit) {
    auto array_of = [](std::size_t n) {
        std::string doc = "[";
        for (std::size_t i = 0; i < n; ++i)
            doc += i ? ",0" : "0";
        return doc + "]";
    };
    // The array itself is one value.
    EXPECT_TRUE(read_json(array_of(vxr::json::kMaxJsonValues - 1), DuplicateNames::KeepAll));
    auto too_many = read_json(array_of(vxr::json::kMaxJsonValues), DuplicateNames::KeepAll);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(),
              "too many values at line 1 column " + std::to_string(2 * vxr::json::kMaxJsonValues));
}

TEST(JsonReader, ValueCountLimitForEveryKindOfValue) {
    // The reader counts strings, objects and arrays on a shorter path than other values.
    for (std::string element : {"0", "\"\"", "{}", "[]", "null"}) {
        auto array_of = [&](std::size_t n) {
            std::string doc = "[";
            doc.reserve(n * (element.size() + 1) + 1);
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0)
                    doc += ',';
                doc += element;
            }
            return doc + "]";
        };
        const std::size_t n = vxr::json::kMaxJsonValues;
        EXPECT_TRUE(signed_message(array_of(n - 1))) << element;
        auto too_many = signed_message(array_of(n));
        ASSERT_FALSE(too_many) << element;
        // The first value past the cap is element n, one comma after each of the n - 1 before.
        EXPECT_EQ(too_many.error(), "too many values at line 1 column " +
                                        std::to_string(2 + (n - 1) * (element.size() + 1)))
            << element;
    }
}

TEST(JsonReader, ValueCountLimitGrowsWithTheDocumentOnlyWhenValuesAreSparse) {
    // Past the fixed cap, a document may hold one value per kMinJsonBytesPerValue bytes: a
    // long manifest is read whole, junk packed as tightly as a long one is not.
    struct Case {
        std::size_t element_bytes; // the value "0", padded with spaces, and its comma
        bool accepted;
    };
    const std::size_t n = vxr::json::kMaxJsonValues + 100'000;
    for (const Case& c : {Case{vxr::json::kMinJsonBytesPerValue + 8, true},
                          Case{vxr::json::kMinJsonBytesPerValue / 2, false}}) {
        std::string element = "0" + std::string(c.element_bytes - 2, ' ');
        std::string doc = "[";
        doc.reserve(n * c.element_bytes + 2);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                doc += ',';
            doc += element;
        }
        doc += "]";
        auto message = signed_message(doc);
        EXPECT_EQ(static_cast<bool>(message), c.accepted) << c.element_bytes;
        if (!c.accepted && !message) {
            EXPECT_TRUE(message.error().starts_with("too many values at line 1 column "))
                << message.error();
        }
    }
}

TEST(JsonReader, DepthLimit) {
    auto deepest = read_json(nested_arrays(128), DuplicateNames::KeepLast);
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(canonical_json(*deepest).value_or(""), nested_arrays(128));

    auto too_deep = read_json(nested_arrays(129), DuplicateNames::KeepLast);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");

    std::string objects;
    for (int i = 0; i < 129; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(read_json(objects, DuplicateNames::KeepAll));
}

TEST(JsonReader, RejectsInvalidDocuments) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"'a'", "expected value at line 1 column 1"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.input, DuplicateNames::KeepLast);
        ASSERT_FALSE(value) << "accepted: " << c.input;
        EXPECT_EQ(value.error(), c.canonical) << "input: " << c.input;
        // The signed bytes and the manifest record are read without the tree, and must
        // describe the same fault.
        auto message = signed_message(c.input);
        ASSERT_FALSE(message) << "signed bytes accepted: " << c.input;
        EXPECT_EQ(message.error(), c.canonical) << "signed bytes, input: " << c.input;
        auto manifest = vxr::update::parse_manifest(c.input);
        ASSERT_FALSE(manifest) << "manifest accepted: " << c.input;
        EXPECT_EQ(manifest.error(), c.canonical) << "manifest, input: " << c.input;
    }
}

TEST(JsonReader, KeepAllHoldsDocumentOrderAndPositions) {
    auto value =
        read_json("{\n  \"b\": 1,\n  \"a\": [true],\n  \"b\": \"x\"\n}", DuplicateNames::KeepAll);
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->members.size(), 3u);
    EXPECT_EQ(value->members[0].name, "b");
    EXPECT_EQ(value->members[1].name, "a");
    EXPECT_EQ(value->members[2].name, "b");
    EXPECT_EQ(value->find("b")->text, "x");
    EXPECT_EQ(value->members[2].name_end, (vxr::json::JsonPosition{4, 5}));
    EXPECT_EQ(value->members[1].value.begin, (vxr::json::JsonPosition{3, 8}));
    EXPECT_EQ(value->members[1].value.end, (vxr::json::JsonPosition{3, 13}));
    EXPECT_EQ(value->end, (vxr::json::JsonPosition{5, 1}));
}

TEST(PrettyJson, IndentsAndKeepsHeldOrder) {
    auto value = read_json(R"({"z":[1,{"k":"v"}],"a":{},"m":[],"n":1E2})", DuplicateNames::KeepAll);
    ASSERT_TRUE(value);
    EXPECT_EQ(pretty_json(*value).value_or(""),
              "{\n  \"z\": [\n    1,\n    {\n      \"k\": \"v\"\n    }\n  ],\n"
              "  \"a\": {},\n  \"m\": [],\n  \"n\": 100.0\n}");
}

} // namespace
