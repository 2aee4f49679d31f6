#!/bin/bash
# HTTPS end to end: nginx on loopback with a throwaway CA that libcurl's default store
# trusts for the duration of the test. Proves that the right host name passes, that a
# certificate for another name fails with "Network error: ...", and that vxr-update brings
# an empty directory to a signed release and finds nothing to do the second time.
#
# usage: update_tls.sh VXR_UPDATE VXR_MANIFEST
set -euo pipefail

VXR_UPDATE=$(realpath "$1")
VXR_MANIFEST=$(realpath "$2")
CA_NAME=vxr-update-tls-test
CA_FILE=/usr/local/share/ca-certificates/$CA_NAME.crt

WORK=$(mktemp -d /tmp/vxr-tls-XXXXXX)
source "$(dirname "$0")/nginx_lib.sh"
cleanup() {
    local status=$?
    stop_nginx
    if [ -f "$CA_FILE" ]; then
        rm -f "$CA_FILE"
        update-ca-certificates >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
    exit $status
}
trap cleanup EXIT INT TERM

# --- certificates ---------------------------------------------------------------------
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Vexara TLS test CA" -keyout ca.key -out ca.crt 2>/dev/null
issue() { # name, subjectAltName
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue wrong "DNS:wrong.example"

cp ca.crt "$CA_FILE"
update-ca-certificates >/dev/null 2>&1

# --- the release ----------------------------------------------------------------------
mkdir -p image/data image/packed www/rel/files www/bad/files
printf '#!/bin/sh\necho client\n' > image/vxr-client
printf 'fullscreen=1\n' > image/data/settings.ini
head -c 300000 /dev/urandom > image/packed/world.dat
PUBLIC_KEY=$("$VXR_MANIFEST" keygen signing.pem)

PORT=$(free_port)
WRONG_PORT=$(free_port)
PLAIN_PORT=$(free_port)
"$VXR_MANIFEST" build image --version 1.0.0 > rel.json
"$VXR_MANIFEST" sign signing.pem rel.json www/rel/manifest.json
# Same files, but fetched from the server whose certificate names another host.
# One file is enough there: each failing file costs two rounds of retries.
mkdir -p image-bad/packed && cp image/packed/world.dat image-bad/packed/
"$VXR_MANIFEST" build image-bad --version 1.0.0 --base-url "https://localhost:$WRONG_PORT/rel" > bad.json
"$VXR_MANIFEST" sign signing.pem bad.json www/bad/manifest.json
cp -r image/vxr-client image/data www/rel/files/
cp image/packed/world.dat www/rel/files/world.dat # "packed/" is not part of download paths
printf 'TLS news\n' > www/rel/news.txt
# The same signed release in the clear, where the TLS server redirects /downgrade/.
cp -r www/rel www/downgrade

# --- nginx ----------------------------------------------------------------------------
start_nginx "
    access_log off;
    server {
        listen 127.0.0.1:$PORT ssl;
        ssl_certificate $WORK/localhost.crt;
        ssl_certificate_key $WORK/localhost.key;
        root $WORK/www;
        location /downgrade/ { return 302 http://127.0.0.1:$PLAIN_PORT\$request_uri; }
    }
    server {
        listen 127.0.0.1:$PLAIN_PORT;
        access_log $WORK/logs/plain.log;
        root $WORK/www;
    }
    server {
        listen 127.0.0.1:$WRONG_PORT ssl;
        ssl_certificate $WORK/wrong.crt;
        ssl_certificate_key $WORK/wrong.key;
        root $WORK/www;
    }" "https://localhost:$PORT/rel/news.txt"

# --- checks ---------------------------------------------------------------------------
run_update() { # install dir, base url, log prefix
    set +e
    "$VXR_UPDATE" --install-dir "$1" --update-url "$2" --public-key "$PUBLIC_KEY" \
        > "$3.out" 2> "$3.err"
    echo $? > "$3.status"
    set -e
}

# What started over TLS never continues in the clear, even for a signed manifest.
run_update "$WORK/downgraded" "https://localhost:$PORT/downgrade" downgrade
check "a redirect to plain HTTP is not followed" grep -qx 1 downgrade.status
check "it ends offline" grep -qx "Ready to play (offline)" downgrade.out
check "the log says why the manifest was not had" \
    grep -q "^\[LAUNCHER\] Manifest not available from https://localhost:$PORT/downgrade/manifest.json: " downgrade.err
check "the plain server was never asked" test ! -s logs/plain.log

run_update "$WORK/install" "https://localhost:$PORT/rel" first
check "first run exits 0" grep -qx 0 first.status
check "first run ends ready" grep -qx "Ready to play!" first.out
check "first run plans three files" grep -qx "Files to update: 3 (3 game files, 0 launcher)" first.err
check "files arrived intact" cmp image/packed/world.dat install/packed/world.dat
check "settings arrived" cmp image/data/settings.ini install/data/settings.ini
check "client is executable" test -x install/vxr-client
check "version.json written" test -s install/version.json
check "nothing but the release, its kept manifest, the installation's lock file and its records was written" \
    test "$(cd install && find . -type f | sort | tr '\n' ' ')" = \
    "./data/settings.ini ./packed/world.dat ./release-manifest.json ./release-manifest.validators ./verified-files.bin ./version.json ./vxr-client ./vxr-install.lock "

run_update "$WORK/install" "https://localhost:$PORT/rel" second
check "second run exits 0" grep -qx 0 second.status
check "second run plans nothing" bash -c '! grep -q "Files to update" second.err'
check "second run ends ready" grep -qx "Ready to play!" second.out

run_update "$WORK/install-by-ip" "https://127.0.0.1:$PORT/rel" by_ip
check "the IP address in the certificate passes too" grep -qx 0 by_ip.status

run_update "$WORK/install-wrong" "https://localhost:$PORT/bad" wrong
check "wrong host name exits 1" grep -qx 1 wrong.status
check "wrong host name fails the file with a network error" \
    grep -q '^FAILED to download world.dat: Network error: ' wrong.err
check "the error names the certificate's host mismatch" \
    grep -q "FAIL: Network error downloading world.dat (attempt 3/3): .*\(subject\|name\)" wrong.err
check "nothing was installed from the wrong host" test ! -e install-wrong/version.json

run_update "$WORK/install-wrong-manifest" "https://localhost:$WRONG_PORT/rel" wrong_manifest
check "a manifest behind the wrong name leaves the launcher offline" \
    grep -qx "Ready to play (offline)" wrong_manifest.out

if [ "$failed" != 0 ]; then
    for f in *.err logs/error.log; do echo "== $f"; cat "$f"; done
    curl -sS -o /dev/null -w 'curl check: %{http_code}\n' "https://localhost:$PORT/rel/manifest.json" || true
    exit 1
fi
echo "all TLS checks passed"
echo "== vxr-update standard output, first run"; cat first.out
echo "== wrong host name:"; grep -E '^FAILED|FAIL: Network' wrong.err | head -2
