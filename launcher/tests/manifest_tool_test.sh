#!/bin/sh
# End-to-end checks of vxr-manifest: keys, building, signing and verification, with OpenSSL's
# command line as an independent Ed25519 implementation.
# usage: manifest_tool_test.sh PATH_TO_VXR_MANIFEST
set -u
TOOL=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/check_lib.sh"
cd "$WORK" || exit 1
raw_public_hex() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n'; }

# keygen / pubkey
KEYGEN_OUT=$("$TOOL" keygen key.pem)
check "keygen exits 0" [ $? -eq 0 ]
check "keygen prints 64 lowercase hex digits" sh -c "echo '$KEYGEN_OUT' | grep -Eqx '[0-9a-f]{64}'"
check "key file mode is 0600" same "$(stat -c %a key.pem)" 600
check "key is PKCS#8 PEM" same "$(head -n 1 key.pem)" "-----BEGIN PRIVATE KEY-----"
check "pubkey matches keygen" same "$("$TOOL" pubkey key.pem)" "$KEYGEN_OUT"
check "pubkey matches OpenSSL" same "$(raw_public_hex key.pem)" "$KEYGEN_OUT"
"$TOOL" keygen key.pem >/dev/null 2>&1
check "keygen never overwrites a key" same "$?" 1
check "key unchanged after refused keygen" same "$("$TOOL" pubkey key.pem)" "$KEYGEN_OUT"

# build
mkdir -p game/packed/sub
printf abc > game/packed/world.dat
printf '' > game/packed/sub/empty.dat
printf 'hello\n' > game/vxr-client
ln -s vxr-client game/link-to-client
"$TOOL" build game --version 1.2.3 --build-time 2026-05-06T07:08:09Z --base-url https://cdn.example/v \
    --delete old.dat --delete packed/gone.dat --update-message "Fixes \"all\"" > manifest.json
check "build exits 0" same "$?" 0
check "build lists abc by SHA-256 with a forward-slash key" \
    grep -q '"packed/world.dat": {' manifest.json
check "build hash" grep -q '"hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",' manifest.json
check "build size" grep -q '"size": 6,' manifest.json
check "build nested key" grep -q '"packed/sub/empty.dat": {' manifest.json
check "build skips symbolic links" sh -c '! grep -q link-to-client manifest.json'
check "build options" grep -q '"build_time": "2026-05-06T07:08:09Z",' manifest.json
check "build base url" grep -q '"base_url": "https://cdn.example/v",' manifest.json
check "build message escaped" grep -q '"update_message": "Fixes \\"all\\""' manifest.json
check "build deleted files" grep -q '"packed/gone.dat"' manifest.json
check "build starts with version" same "$(sed -n 2p manifest.json)" '  "version": "1.2.3",'
"$TOOL" build game --version 1 | grep -Eq '"build_time": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"'
check "build time defaults to UTC ISO 8601" same "$?" 0

# sign / verify
"$TOOL" sign key.pem manifest.json signed.json
check "sign exits 0" same "$?" 0
check "signature is the last member" sh -c 'tail -n 2 signed.json | head -n 1 | grep -Eq "^  \"signature\": \"[A-Za-z0-9+/]{86}==\"$"'
OUT=$("$TOOL" verify "$KEYGEN_OUT" signed.json 2>/dev/null)
check "verify exits 0" same "$?" 0
check "verify prints OK" same "$OUT" OK

# OpenSSL verifies the tool's signature over the tool's canonical bytes.
"$TOOL" canonical signed.json > canonical.bin
sed -n 's/^  "signature": "\(.*\)"$/\1/p' signed.json | base64 -d > signature.bin
openssl pkey -in key.pem -pubout -out public.pem
check "OpenSSL accepts the signature" sh -c \
    'openssl pkeyutl -verify -pubin -inkey public.pem -rawin -in canonical.bin -sigfile signature.bin >/dev/null'
check "canonical form ignores the signature member" cmp -s canonical.bin "$(
    "$TOOL" canonical manifest.json > unsigned.bin; echo unsigned.bin)"

# Re-signing a signed document replaces the old signature.
"$TOOL" sign key.pem signed.json resigned.json
check "re-signing is stable" cmp -s signed.json resigned.json

# tampering: one hex digit of a hash
sed 's/ba7816bf8f01/ba7816bf8f02/' signed.json > tampered.json
ERR=$("$TOOL" verify "$KEYGEN_OUT" tampered.json 2>&1 >/dev/null)
check "tampered manifest exits 1" same "$?" 1
check "tampered manifest message" same "$ERR" "Manifest signature verification FAILED - possible tampering!"

ERR=$("$TOOL" verify "$KEYGEN_OUT" manifest.json 2>&1 >/dev/null)
check "unsigned manifest exits 1" same "$?" 1
check "unsigned manifest message" same "$ERR" "Manifest is not signed"

# Input that is not a regular file of known size: a pipe, longer than the first read's room.
LONG_MESSAGE=$(head -c 100000 /dev/zero | tr '\0' x)
"$TOOL" build game --version 2 --update-message "$LONG_MESSAGE" > long.json
"$TOOL" sign key.pem long.json long-signed.json
check "verify reads a pipe" same "$(cat long-signed.json | "$TOOL" verify "$KEYGEN_OUT" /dev/stdin 2>/dev/null)" OK
sed 's/xxxxx"/xxxxy"/' long-signed.json > long-tampered.json
ERR=$(cat long-tampered.json | "$TOOL" verify "$KEYGEN_OUT" /dev/stdin 2>&1 >/dev/null)
check "a pipe is read to its end" same "$ERR" "Manifest signature verification FAILED - possible tampering!"
ERR=$("$TOOL" verify "$KEYGEN_OUT" missing.json 2>&1 >/dev/null)
check "missing input exits 1" same "$?" 1
check "missing input message" same "$ERR" "missing.json: No such file or directory"

# A key made by OpenSSL itself.
openssl genpkey -algorithm ed25519 -out openssl.pem 2>/dev/null
OPENSSL_PUB=$("$TOOL" pubkey openssl.pem)
check "pubkey of an OpenSSL key" same "$OPENSSL_PUB" "$(raw_public_hex openssl.pem)"
"$TOOL" sign openssl.pem manifest.json signed2.json
check "sign with an OpenSSL key" same "$?" 0
check "verify with the OpenSSL key" same "$("$TOOL" verify "$OPENSSL_PUB" signed2.json 2>/dev/null)" OK
ERR=$("$TOOL" verify "$KEYGEN_OUT" signed2.json 2>&1 >/dev/null)
check "another key's signature fails" same "$ERR" "Manifest signature verification FAILED - possible tampering!"

# The canonical bytes of a document with unsorted members, escapes, odd numbers, a
# repeated name and a nested "signature", as the launcher computes them.
cat > odd.json <<'JSON'
{ "z": {"b": 1E2, "a": [18446744073709551615, 18446744073709551616, -0.0, 0.001234, 1e21]},
  "\u00e9": "tab\there \u0041\/\u001f",
  "a": "first", "a": "last",
  "files": {"x": {"signature": "nested", "size": 12.340}},
  "signature": "top-level, removed" }
JSON
EXPECTED=$(printf '{"a":"last","files":{"x":{"signature":"nested","size":12.34}},"z":{"a":[18446744073709551615,1.8446744073709552e19,-0.0,0.001234,1e21],"b":100.0},"\303\251":"tab\\there A/\\u001f"}')
check "canonical bytes" same "$("$TOOL" canonical odd.json)" "$EXPECTED"

# usage errors
for args in "" "frobnicate" "keygen" "sign key.pem manifest.json" "build game" \
    "build game --version" "build game --version 1 --colour red" "verify abcd signed.json" \
    "canonical a b"; do
    # shellcheck disable=SC2086
    "$TOOL" $args >/dev/null 2>usage.txt
    check "usage error for '$args' exits 2" same "$?" 2
    check "usage text for '$args'" grep -q '^usage:' usage.txt
done

if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
fi
echo "vxr-manifest checks passed"
