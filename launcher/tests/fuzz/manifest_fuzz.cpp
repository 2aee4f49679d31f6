// The update documents' reader, the canonical form and the manifest record over arbitrary
// bytes. Whatever the reader accepts, the writers must be able to write and the reader to
// read back unchanged, since a signature covers the canonical bytes and version.json is
// read again at the next start.

#include "fuzz/fuzz_support.hpp"
#include "support/canonical_json.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "json/json_value.hpp"
#include "json/pretty_json.hpp"

namespace {

using namespace vxr::json;
using namespace vxr::update;
using vxr::fuzz::require;
using vxr::test::canonical_json;

// The canonical bytes of text that must read as JSON.
std::string canonical_of(std::string_view text, const char* property) {
    auto value = read_json(text, DuplicateNames::KeepLast);
    require(value.has_value(), property);
    auto canonical = canonical_json(*value);
    require(canonical.has_value(), property);
    return *canonical;
}

void check_document(std::string_view text) {
    auto last = read_json(text, DuplicateNames::KeepLast);
    auto all = read_json(text, DuplicateNames::KeepAll);
    require(last.has_value() == all.has_value(),
            "the policy for repeated names decides which members remain, not whether the text "
            "is JSON");
    if (!last)
        return;

    auto canonical = canonical_json(*last);
    require(canonical.has_value(), "a document the reader accepts has a canonical form");
    require(canonical_of(*canonical, "the canonical form reads back") == *canonical,
            "canonicalising the canonical form changes nothing");

    auto from_all = canonical_json(*all);
    require(from_all.has_value() && *from_all == *canonical,
            "the canonical form keeps the last of repeated names, whichever way they were read");

    auto pretty = pretty_json(*all);
    require(pretty.has_value(), "a document the reader accepts has an indented form");
    require(canonical_of(*pretty, "the indented form reads back") == *canonical,
            "the indented form holds the same document");

    auto message = signed_message(text);
    require(message.has_value(), "a document the reader accepts has signed bytes");
    if (last->kind != JsonValue::Kind::Object || !last->find("signature"))
        require(*message == *canonical,
                "without a signature member, the signed bytes are the canonical form");
}

void check_manifest(std::string_view text) {
    auto manifest = parse_manifest(text);
    if (!manifest)
        return;
    auto document = read_json(text, DuplicateNames::KeepLast);
    require(document.has_value() && canonical_json(*document).has_value(),
            "the manifest reader accepts only documents that have a canonical form");

    const std::string written = manifest_to_json_pretty(*manifest);
    auto back = parse_manifest(written);
    require(back.has_value(), "version.json written from an accepted manifest reads back");
    require(*back == *manifest, "version.json holds the manifest it was written from");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vxr::fuzz::as_text(data, size);
    check_document(text);
    check_manifest(text);
    return 0;
}
