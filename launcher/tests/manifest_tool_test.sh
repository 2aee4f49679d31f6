#!/bin/sh
# End-to-end checks of vxr-manifest: keys, building, signing and verification, with OpenSSL's
# command line as an independent Ed25519 implementation; the chunk store and its gc, with
# sha256sum and zstd's command line reading the objects independently.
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

# names launchers keep for themselves are refused before anything is published, as files of
# the tree and as deleted entries; a launcher at the top is the launcher's own entry
mkdir -p own/sub
printf 'bindings\n' > own/keys.json
"$TOOL" build own --version 1 > own.json 2> own-err.txt
check "build refuses a file launchers keep for themselves" same "$?" 1
check "build names the file it refuses" grep -q "keys.json: it names a file the launcher keeps for itself" own-err.txt
rm own/keys.json
printf 'launcher\n' > own/vxr-launcher
printf 'data\n' > own/sub/version.json
"$TOOL" build own --version 1 > own.json
check "build takes the launcher and a record's name in a folder" same "$?" 0
for key in version.json ./keys.json vxr-install.lock; do
  "$TOOL" build own --version 1 --delete "$key" > /dev/null 2> own-err.txt
  check "build refuses to delete $key" grep -q "it names a file the launcher keeps for itself" own-err.txt
done

# expiry: 30 days after the build by default, what --expires says, or none; written last
expires_at() { date -u -d "$(sed -n 's/^  "expires": "\(.*\)"$/\1/p' "$1")" +%s; }
near() { [ "$1" -ge $(($2 - 300)) ] && [ "$1" -le $(($2 + 300)) ] || { echo "$1 is not near $2" >&2; return 1; }; }
NOW=$(date -u +%s)
"$TOOL" build game --version 1 > expiry-default.json
check "a release expires 30 days after its build by default" near "$(expires_at expiry-default.json)" $((NOW + 30 * 86400))
check "the expiry is the last member" sh -c 'tail -n 2 expiry-default.json | head -n 1 | grep -Eq "^  \"expires\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"$"'
"$TOOL" build game --version 1 --expires 90m > expiry-90m.json
check "--expires 90m" near "$(expires_at expiry-90m.json)" $((NOW + 5400))
"$TOOL" build game --version 1 --expires 2d > expiry-2d.json
check "--expires 2d" near "$(expires_at expiry-2d.json)" $((NOW + 2 * 86400))
"$TOOL" build game --version 1 --expires never > expiry-never.json
check "--expires never writes no expiry" sh -c '! grep -q "\"expires\"" expiry-never.json'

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

# rotate: each document names the new keys and is signed by a key of the one before and by
# every key it names; OpenSSL checks both signatures over the tool's canonical bytes.
"$TOOL" keygen key-b.pem >/dev/null && "$TOOL" keygen key-c.pem >/dev/null && "$TOOL" keygen key-x.pem >/dev/null
mkdir keys
"$TOOL" rotate "$KEYGEN_OUT" keys key.pem key-b.pem > rotate2.txt
check "rotate exits 0" same "$?" 0
check "rotate writes document 2" same "$(head -n 1 rotate2.txt)" keys/2.json
check "rotate prints the new key" same "$(sed -n 2p rotate2.txt)" "$("$TOOL" pubkey key-b.pem)"
check "document 2 names key B only" same "$(grep -c '^    "[0-9a-f]\{64\}"' keys/2.json)" 1
doc_signature() { # DOCUMENT KEY_HEX: the signature that key made, decoded
    grep -A1 "\"key\": \"$2\"" "$1" | sed -n 's/^ *"signature": "\(.*\)"$/\1/p' | base64 -d
}
sed '/"signatures"/,$d' keys/2.json | sed '$ s/,$//' > doc2-unsigned.json
echo "}" >> doc2-unsigned.json
"$TOOL" canonical doc2-unsigned.json > doc2.bin
for k in key key-b; do
    doc_signature keys/2.json "$("$TOOL" pubkey $k.pem)" > doc2-$k.sig
    openssl pkey -in $k.pem -pubout -out $k-public.pem
    check "OpenSSL accepts $k's signature of document 2" sh -c \
        "openssl pkeyutl -verify -pubin -inkey $k-public.pem -rawin -in doc2.bin -sigfile doc2-$k.sig >/dev/null"
done
"$TOOL" rotate "$KEYGEN_OUT" keys key.pem key-c.pem >/dev/null 2>rotate-err.txt
check "rotate refuses a signing key the newest document does not name" same "$?" 1
check "rotate says which document" grep -q "key.pem is not a key of document 2" rotate-err.txt
check "a refused rotation writes nothing" [ ! -e keys/3.json ]
"$TOOL" rotate "$KEYGEN_OUT" keys key-b.pem key-c.pem >/dev/null
check "rotate writes document 3" [ -s keys/3.json ]
"$TOOL" sign key-c.pem manifest.json signed-c.json
check "verify along the chain accepts a release of the newest key" \
    same "$("$TOOL" verify "$KEYGEN_OUT" signed-c.json keys 2>/dev/null)" OK
"$TOOL" verify "$KEYGEN_OUT" signed.json keys >/dev/null 2>&1
check "verify along the chain refuses a release of a rotated-out key" same "$?" 1
"$TOOL" verify "$("$TOOL" pubkey key-x.pem)" signed-c.json keys >/dev/null 2>chain-err.txt
check "verify refuses a chain that does not start at the given key" same "$?" 1
check "it says where the chain broke" grep -q "Key document 2 is not signed by a key of document 1" chain-err.txt
cp keys/3.json keys-3.saved
"$TOOL" rotate "$KEYGEN_OUT" keys key-b.pem key-x.pem >/dev/null 2>&1
check "a rotation from a rotated-out key is refused" same "$?" 1
check "the newest document is never written over" cmp -s keys/3.json keys-3.saved

# The rotations the publisher's runbook makes: a backup key beside the compiled one, then
# planned rotations one after another, each signed by the key the one before brought in.
for k in signing backup new1 new2 new3; do "$TOOL" keygen runbook-$k.pem >/dev/null; done
COMPILED=$("$TOOL" pubkey runbook-signing.pem)
mkdir runbook-keys
"$TOOL" rotate "$("$TOOL" pubkey runbook-backup.pem)" runbook-keys runbook-signing.pem \
    runbook-backup.pem >/dev/null 2>runbook-err.txt
check "a first rotation is signed by the compiled key only" same "$?" 1
check "it says the signing key is not the compiled key" \
    grep -q "runbook-signing.pem is not a key of document 1" runbook-err.txt
"$TOOL" rotate "$COMPILED" runbook-keys runbook-signing.pem runbook-signing.pem runbook-backup.pem \
    >/dev/null
check "the backup rotation writes document 2" [ -s runbook-keys/2.json ]
"$TOOL" sign runbook-signing.pem manifest.json runbook-signing.json
OLD=signing
N=3
for NEW in new1 new2 new3; do
    "$TOOL" rotate "$COMPILED" runbook-keys runbook-$OLD.pem runbook-$NEW.pem runbook-backup.pem \
        >/dev/null 2>runbook-err.txt
    check "a planned rotation from $OLD to $NEW exits 0 ($(cat runbook-err.txt))" same "$?" 0
    check "it writes document $N" [ -s runbook-keys/$N.json ]
    "$TOOL" sign runbook-$NEW.pem manifest.json runbook-$NEW.json
    check "a release of $NEW verifies along the chain" \
        same "$("$TOOL" verify "$COMPILED" runbook-$NEW.json runbook-keys 2>/dev/null)" OK
    "$TOOL" verify "$COMPILED" runbook-$OLD.json runbook-keys >/dev/null 2>&1
    check "a release of $OLD no longer verifies" same "$?" 1
    OLD=$NEW
    N=$((N + 1))
done
"$TOOL" rotate "$("$TOOL" pubkey key-x.pem)" runbook-keys runbook-new3.pem runbook-new1.pem \
    >/dev/null 2>runbook-err.txt
check "rotate refuses a folder that does not start at the compiled key given" same "$?" 1
check "it says where the folder broke" \
    grep -q "Key document 2 is not signed by a key of document 1" runbook-err.txt
check "a refused folder is not extended" [ ! -e runbook-keys/6.json ]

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

# The chunk store: large files cut into chunks stored once each, named by their digests.
STORE=out/store
chunk_list_of() { # MANIFEST KEY: the digest naming KEY's chunk list, nothing when it has none
    sed -n "/^    \"$2\": {/,/^    }/s/^      \"chunk_list\": \"\([0-9a-f]*\)\",\$/\1/p" "$1"
}
chunk_list_size_of() { # MANIFEST KEY
    sed -n "/^    \"$2\": {/,/^    }/s/^      \"chunk_list_size\": \([0-9]*\)\$/\1/p" "$1"
}
object() { # DIGEST: where the store keeps it
    printf '%s/%s/%s' "$STORE" "${1%"${1#??}"}" "$1"
}
list_entries() { # DIGEST of a list: a line per chunk with its digest, size and stored size
    od -An -v -tx1 -j40 -w40 "$(object "$1")" | awk '
        function num(h,  n, i) {
            n = 0
            for (i = 1; i <= length(h); i++) n = n * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
            return n
        }
        { d = ""; for (i = 1; i <= 32; i++) d = d $i
          print d, num($36 $35 $34 $33), num($40 $39 $38 $37) }'
}
object_kinds() { # MANIFEST...: "DIGEST raw" or "DIGEST zstd" for every object their lists reach
    for manifest in "$@"; do
        for key in random.pak notes.txt; do
            list=$(chunk_list_of "$manifest" "$key")
            [ -n "$list" ] || continue
            echo "$list raw"
            list_entries "$list" | awk '{ print $1, ($3 < $2 ? "zstd" : "raw") }'
        done
    done | sort -u
}
objects() { find "$STORE" -path "$STORE/??/*" -type f | sort; }
object_paths() { awk -v store="$STORE" '{ print store "/" substr($1, 1, 2) "/" $1 }' | sort; }
bytes_in_store() { find "$STORE" -type f -exec stat -c %s {} + | awk '{ s += $1 } END { print s + 0 }'; }
# The store holds exactly the objects the lists reach, each named by the SHA-256 of its bytes
# (inflated where its list says it is compressed) in the folder of its first two digits, and
# readable by everyone.
named_by_digests() { # MANIFEST...
    object_kinds "$@" > kinds.txt
    object_paths < kinds.txt > reached.txt
    objects | cmp -s reached.txt - || { objects | diff reached.txt - >&2; return 1; }
    [ -z "$(find "$STORE" -path "$STORE/??/*" -type f ! -perm 644)" ] || return 1
    grep ' raw$' kinds.txt | object_paths | xargs sha256sum > sums.txt
    grep ' zstd$' kinds.txt | object_paths | while read -r path; do
        digest=$(zstd -dcq < "$path" | sha256sum)
        echo "${digest%% *} $path"
    done >> sums.txt
    awk '{ name = $2; sub(/.*\//, "", name) }
         $1 != name { print $2 " holds other bytes" > "/dev/stderr"; bad = 1 }
         END { exit bad }' sums.txt
}
rebuilds() { # MANIFEST KEY FILE: the chunks of KEY's list, joined in order, are FILE
    list_entries "$(chunk_list_of "$1" "$2")" | while read -r digest size stored; do
        path=$(object "$digest")
        if [ "$stored" -lt "$size" ]; then zstd -dcq < "$path"; else cat "$path"; fi
    done | cmp -s - "$3"
}

mkdir big
# 3 MiB that do not compress (AES-CTR of zeros, the same at every run), 2 MiB of text that
# does, and a file below the threshold.
head -c 3145728 /dev/zero | openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
    -iv 00000000000000000000000000000000 > big/random.pak
seq 1 400000 | awk '{ print "line " $1 " of a text in which the same words come back" }' |
    head -c 2097152 > big/notes.txt
printf 'small' > big/small.txt
BUILD="build --build-time 2026-05-06T07:08:09Z --expires never --chunk-store $STORE"
# shellcheck disable=SC2086
"$TOOL" $BUILD big --version 1 > chunked1.json
check "build with a chunk store exits 0" same "$?" 0
check "the random file has a chunk list" [ -n "$(chunk_list_of chunked1.json random.pak)" ]
check "the text file has a chunk list" [ -n "$(chunk_list_of chunked1.json notes.txt)" ]
check "the small file has none" sh -c '! sed -n "/\"small.txt\": {/,/}/p" chunked1.json | grep -q chunk_list'
for key in random.pak notes.txt; do
    check "$key: the list's size is in the manifest" same \
        "$(stat -c %s "$(object "$(chunk_list_of chunked1.json $key)")")" \
        "$(chunk_list_size_of chunked1.json $key)"
    check "$key: its chunks rebuild it" rebuilds chunked1.json $key big/$key
done
check "every object is named by its digest" named_by_digests chunked1.json
check "random chunks are stored as they are" sh -c "grep -q ' raw\$' kinds.txt"
check "text chunks are stored compressed" sh -c "grep -q ' zstd\$' kinds.txt"

# The threshold is the smallest size that is always cut; below it, only a file that
# compresses well is.
# shellcheck disable=SC2086
"$TOOL" $BUILD big --version 1 --chunk-threshold 3145728 --zstd-level 3 > at.json
check "a file of the threshold's size is cut" [ -n "$(chunk_list_of at.json random.pak)" ]
# shellcheck disable=SC2086
"$TOOL" $BUILD big --version 1 --chunk-threshold 3145729 --zstd-level 3 > above.json
check "a file below the threshold that does not compress is not" \
    [ -z "$(chunk_list_of above.json random.pak)" ]
check "a file below the threshold that compresses is" [ -n "$(chunk_list_of above.json notes.txt)" ]
check "the store is left without the unfinished build's mark" [ ! -e "$STORE/.build-unfinished" ]

# After a build that stopped before its flush (its mark left), an object found under its
# name is checked before it is trusted: one that holds zeros is written again.
CHUNK=$(list_entries "$(chunk_list_of chunked1.json random.pak)" | sed -n 2p | cut -d' ' -f1)
head -c "$(stat -c %s "$(object "$CHUNK")")" /dev/zero > zeros.bin
cp zeros.bin "$(object "$CHUNK")"
: > "$STORE/.build-unfinished"
# shellcheck disable=SC2086
"$TOOL" $BUILD big --version 1 > after-crash.json
check "a build after an unfinished one exits 0" same "$?" 0
check "it writes a torn object again" rebuilds after-crash.json random.pak big/random.pak
check "it lifts the mark" [ ! -e "$STORE/.build-unfinished" ]

# An edited copy: 100 bytes overwritten in the random file, a line inserted into the text.
COUNT1=$(objects | wc -l)
cp -R big big2
printf '%0100d' 0 | dd of=big2/random.pak bs=1 seek=1500000 conv=notrunc 2>/dev/null
{ head -c 1000000 big/notes.txt; echo "an inserted line"; tail -c +1000001 big/notes.txt; } > big2/notes.txt
# shellcheck disable=SC2086
"$TOOL" $BUILD big2 --version 2 --zstd-level 3 > chunked2.json
check "build of the edited copy exits 0" same "$?" 0
COUNT2=$(objects | wc -l)
ADDED=$((COUNT2 - COUNT1))
# Two new lists and the chunks around each edit; the store held $COUNT1 objects before.
check "an edited copy adds only a few objects ($ADDED)" [ "$ADDED" -ge 4 -a "$ADDED" -le 10 ]
check "edited random file rebuilds" rebuilds chunked2.json random.pak big2/random.pak
check "edited text rebuilds" rebuilds chunked2.json notes.txt big2/notes.txt
check "both releases' objects are named by their digests" named_by_digests chunked1.json chunked2.json
# shellcheck disable=SC2086
"$TOOL" $BUILD big2 --version 2 --zstd-level 3 > chunked2-again.json
check "an identical build adds no object" same "$(objects | wc -l)" "$COUNT2"
check "an identical build writes the same manifest" cmp -s chunked2.json chunked2-again.json

# gc keeps what the manifests still served need and removes the rest, stray temporary files
# included; files outside the object folders are not its to remove.
mkdir -p "$STORE/0f" "$STORE/other"
printf 'torn' > "$STORE/0f/.0f12.part"
printf 'kept' > "$STORE/README"
printf 'kept' > "$STORE/other/note"
"$TOOL" sign key.pem chunked2.json chunked2-signed.json
BYTES_BEFORE=$(bytes_in_store)
COUNT_BEFORE=$(objects | wc -l)
OUT=$("$TOOL" gc "$STORE" chunked2-signed.json)
check "gc exits 0" same "$?" 0
object_kinds chunked2.json | object_paths > expected.txt
check "gc keeps exactly what the new release needs" same "$(objects)" "$(cat expected.txt)"
KEPT=$(wc -l < expected.txt)
check "gc reports what it did" same "$OUT" \
    "gc: kept $KEPT objects, removed $((COUNT_BEFORE - KEPT)) ($((BYTES_BEFORE - $(bytes_in_store))) bytes)"
check "gc removed the old lists" [ ! -e "$(object "$(chunk_list_of chunked1.json random.pak)")" ]
check "gc leaves other files" [ -f "$STORE/README" -a -f "$STORE/other/note" ]
check "the new release still rebuilds" rebuilds chunked2.json random.pak big2/random.pak

# A named list missing from the store, or one that does not verify: an error, nothing deleted.
printf 'torn' > "$STORE/0f/.0f34.part"
find "$STORE" -type f | sort > before.txt
ERR=$("$TOOL" gc "$STORE" chunked2.json chunked1.json 2>&1 >/dev/null)
check "gc with a list missing exits 1" same "$?" 1
check "gc names the missing list" sh -c "echo '$ERR' | grep -Eq '^vxr-manifest: chunked1.json: the chunk list of (random.pak|notes.txt) cannot be read: .*: No such file or directory$'"
check "gc with a list missing deletes nothing" same "$(find "$STORE" -type f | sort)" "$(cat before.txt)"
LIST=$(object "$(chunk_list_of chunked2.json notes.txt)")
cp "$LIST" list.saved
printf 'X' | dd of="$LIST" bs=1 seek=100 conv=notrunc 2>/dev/null
ERR=$("$TOOL" gc "$STORE" chunked2.json 2>&1 >/dev/null)
check "gc with a damaged list exits 1" same "$?" 1
check "gc names the damaged list" same "$ERR" \
    "vxr-manifest: chunked2.json: the chunk list of notes.txt does not match its digest"
check "gc with a damaged list deletes nothing" same "$(find "$STORE" -type f | sort)" "$(cat before.txt)"
cp list.saved "$LIST"

# usage errors
for args in "" "frobnicate" "keygen" "sign key.pem manifest.json" "build game" \
    "build game --version" "build game --version 1 --colour red" "verify abcd signed.json" \
    "canonical a b" "gc" "gc store" "build game --version 1 --chunk-threshold 5" \
    "build game --version 1 --chunk-store s --zstd-level 0" \
    "build game --version 1 --chunk-store s --chunk-threshold 1x" \
    "build game --version 1 --expires 30" "build game --version 1 --expires 0d" \
    "build game --version 1 --expires 4000d" "build game --version 1 --expires 1w"; do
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
