#!/bin/bash
# Compression for the way, end to end: nginx on loopback gzips every response whose request
# accepts gzip, as a CDN does. One run of vxr-update must accept the manifest it got
# compressed and bring every file byte for byte, and nginx's log must show that the news and
# the manifest travelled gzipped while the files were asked for without Accept-Encoding and
# sent as stored. A manifest that gzip_static serves as a small .gz but that inflates past
# the manifest cap is refused in the words of a plain manifest that is too long.
#
# usage: update_compression.sh VXR_UPDATE VXR_MANIFEST
set -euo pipefail

VXR_UPDATE=$(realpath "$1")
VXR_MANIFEST=$(realpath "$2")
MANIFEST_CAP=67108864

source "$(dirname "$0")/nginx_lib.sh"
make_work_dir compression

# --- the release ----------------------------------------------------------------------
cd "$WORK"
mkdir -p image/data www/rel/files www/bomb
head -c 200000 /dev/urandom > image/data/world.pak
# Text that gzip would shrink a lot, had the request allowed it.
for i in $(seq 2000); do echo "key$i=value"; done > image/data/settings.ini
PUBLIC_KEY=$("$VXR_MANIFEST" keygen signing.pem)
"$VXR_MANIFEST" build image --version 1.0.0 > rel.json
"$VXR_MANIFEST" sign signing.pem rel.json www/rel/manifest.json
cp -r image/data www/rel/files/
for i in $(seq 40); do echo "Patch note $i: the same words again"; done > www/rel/news.txt
# Only the compressed form exists: one byte past the cap, of spaces, in some 64 KiB.
head -c $((MANIFEST_CAP + 1)) /dev/zero | tr '\0' ' ' | gzip -9 > www/bomb/manifest.json.gz

# --- nginx ----------------------------------------------------------------------------
PORT=$(free_port)
start_nginx "
    # What each request accepted and what it got, '|' apart: Accept-Encoding has spaces.
    log_format coding '\$uri|\$status|\$http_accept_encoding|\$sent_http_content_encoding|\$body_bytes_sent';
    gzip on;
    gzip_types *;
    gzip_min_length 1;
    server {
        listen 127.0.0.1:$PORT;
        root $WORK/www;
        access_log $WORK/logs/access.log coding;
        location /bomb/ { gzip_static on; }
    }" "http://127.0.0.1:$PORT/ready"

run_update() { # install dir, base url, log prefix
    set +e
    "$VXR_UPDATE" --install-dir "$1" --update-url "$2" --fallback-url "http://127.0.0.1:$PORT/none" \
        --public-key "$PUBLIC_KEY" > "$3.out" 2> "$3.err"
    echo $? > "$3.status"
    set -e
}
run_update "$WORK/install" "http://127.0.0.1:$PORT/rel" rel
run_update "$WORK/install-bomb" "http://127.0.0.1:$PORT/bomb" bomb
stop_nginx

# --- checks ---------------------------------------------------------------------------
# The one request for URI asked for gzip and got gzip, in fewer body bytes than the
# document's SIZE.
sent_gzipped() { # uri, size
    awk -F'|' -v uri="$1" -v size="$2" '
        $1 == uri { n++; if ($2 == 200 && $3 ~ /gzip/ && $4 == "gzip" && $5 < size) ok++ }
        END { exit !(n == 1 && ok == 1) }' logs/access.log
}
# Every request for a file asked for no coding and got the whole file as stored.
sent_as_stored() {
    local f
    for f in $(cd www && find rel/files -type f); do
        awk -F'|' -v uri="/$f" -v size="$(stat -c %s "www/$f")" '
            $1 == uri { n++; if ($2 == 200 && $3 == "-" && $4 == "-" && $5 == size) ok++ }
            END { exit !(n >= 1 && n == ok) }' logs/access.log || return 1
    done
}
intact() {
    cmp -s image/data/world.pak install/data/world.pak &&
        cmp -s image/data/settings.ini install/data/settings.ini
}

check "the run exits 0" grep -qx 0 rel.status
check "it ends ready" grep -qx "Ready to play!" rel.out
check "every file arrived intact" intact
check "the manifest travelled gzipped" sent_gzipped /rel/manifest.json "$(stat -c %s www/rel/manifest.json)"
check "the news travelled gzipped" sent_gzipped /rel/news.txt "$(stat -c %s www/rel/news.txt)"
check "the files were asked for without Accept-Encoding and sent as stored" sent_as_stored

check "a manifest inflating past the cap leaves the launcher offline" \
    grep -qx "Ready to play (offline)" bomb.out
check "it is refused as too long, as a plain one is" \
    grep -qx "\[LAUNCHER\] Manifest not available from http://127.0.0.1:$PORT/bomb/manifest.json: response body larger than $MANIFEST_CAP bytes" bomb.err
check "the refused manifest travelled gzipped" \
    sent_gzipped /bomb/manifest.json $((MANIFEST_CAP + 1))

if [ "$failed" != 0 ]; then
    for f in rel.err bomb.err logs/access.log logs/error.log; do echo "== $f"; cat "$f"; done
    exit 1
fi
echo "all compression checks passed"
