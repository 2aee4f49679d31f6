#!/bin/bash
# The manifest by its validators, end to end: nginx sends ETag and Last-Modified for the
# manifest as it does for any static file, and answers a request whose validators match with
# 304 and no body. A second vxr-update run sends them back, is answered 304, fetches no file
# and ends ready with the kept copy; once a new release is published, the next run sends the
# old validators, gets the new manifest whole and installs it.
#
# usage: update_validators.sh VXR_UPDATE VXR_MANIFEST
set -euo pipefail

VXR_UPDATE=$(realpath "$1")
VXR_MANIFEST=$(realpath "$2")

source "$(dirname "$0")/nginx_lib.sh"
make_work_dir validators

# --- the release ----------------------------------------------------------------------
cd "$WORK"
mkdir -p image/data www/rel/files
head -c 100000 /dev/urandom > image/data/world.pak
echo "quality=high" > image/data/settings.ini
PUBLIC_KEY=$("$VXR_MANIFEST" keygen signing.pem)
# Stamped now; the second release's longer version makes its size, and so nginx's ETag, differ
# even within the same second.
publish() { # version
    "$VXR_MANIFEST" build image --version "$1" > rel.json
    "$VXR_MANIFEST" sign signing.pem rel.json www/rel/manifest.json
    rm -rf www/rel/files/data
    cp -r image/data www/rel/files/
}
publish 1.0.0

# --- nginx ----------------------------------------------------------------------------
PORT=$(free_port)
start_nginx "
    # What each request asked with and what it got, '|' apart: dates have spaces.
    log_format asked '\$uri|\$status|\$http_if_none_match|\$http_if_modified_since|\$body_bytes_sent';
    server {
        listen 127.0.0.1:$PORT;
        root $WORK/www;
        access_log $WORK/logs/access.log asked;
    }" "http://127.0.0.1:$PORT/ready"

run_update() { # log prefix
    set +e
    "$VXR_UPDATE" --install-dir "$WORK/install" --update-url "http://127.0.0.1:$PORT/rel" \
        --fallback-url "http://127.0.0.1:$PORT/none" --public-key "$PUBLIC_KEY" \
        > "$1.out" 2> "$1.err"
    echo $? > "$1.status"
    set -e
}
# The access log's manifest and file lines from line FROM on.
manifest_asks() { tail -n "+$1" logs/access.log | grep '^/rel/manifest.json|' || true; }
file_asks() { tail -n "+$1" logs/access.log | grep -c '^/rel/files/' || true; }
log_lines() { wc -l < logs/access.log; }
# The manifest request in FROM's part of the log: one, answered STATUS, that sent a
# validator when ASKED is "yes" (both) or "no" (neither), and BYTES of body.
asked_once() { # from, status, asked, bytes
    manifest_asks "$1" | awk -F'|' -v status="$2" -v asked="$3" -v bytes="$4" '
        { n++; sent = ($3 != "-" && $4 != "-") ? "yes" : ($3 == "-" && $4 == "-") ? "no" : "partly"
          if ($2 == status && sent == asked && $5 == bytes) ok++ }
        END { exit !(n == 1 && ok == 1) }'
}

from=$(($(log_lines) + 1))
run_update first
check "the first run exits 0" grep -qx 0 first.status
check "it ends ready" grep -qx "Ready to play!" first.out
check "it asked without validators and got the manifest whole" \
    asked_once "$from" 200 no "$(stat -c %s www/rel/manifest.json)"
check "it keeps the manifest as served" cmp www/rel/manifest.json install/release-manifest.json

from=$(($(log_lines) + 1))
run_update second
check "the second run exits 0" grep -qx 0 second.status
check "it ends ready" grep -qx "Ready to play!" second.out
check "it asked with both validators and got 304 and no body" asked_once "$from" 304 yes 0
check "it says it uses the kept copy" grep -qx \
    "\[LAUNCHER\] Manifest unchanged on the server (HTTP 304); using the kept copy" second.err
check "the kept copy was verified" grep -qx "\[LAUNCHER\] Manifest signature verified OK" second.err
check "it fetched no file" test "$(file_asks "$from")" = 0
check "the release is still installed" cmp image/data/settings.ini install/data/settings.ini

echo "quality=ultra" > image/data/settings.ini
publish 1.0.1-new
from=$(($(log_lines) + 1))
run_update third
check "the run after a new release exits 0" grep -qx 0 third.status
check "it ends ready" grep -qx "Ready to play!" third.out
check "it asked with the old validators and got the new manifest whole" \
    asked_once "$from" 200 yes "$(stat -c %s www/rel/manifest.json)"
check "it installed the new release" cmp image/data/settings.ini install/data/settings.ini
check "it keeps the new manifest" cmp www/rel/manifest.json install/release-manifest.json
stop_nginx

if [ "$failed" != 0 ]; then
    for f in first.err second.err third.err logs/access.log logs/error.log; do
        echo "== $f"; cat "$f"
    done
    exit 1
fi
echo "all validator checks passed"
