#!/bin/sh
# The development stack's update server: the demo release published with the built tools,
# served by nginx (devstack/stack) on a free port, installed by vxr-update; a manifest
# signed with another key is refused, nothing outside the release is served, and the
# manifest and news are revalidated on every fetch.
# usage: devstack_test.sh STACK PUBLISH_SH VXR_MANIFEST VXR_CLIENT VXR_UPDATE
set -u
STACK=$1 PUBLISH=$2 MANIFEST=$3 CLIENT=$4 UPDATE=$5
WORK=$(mktemp -d)
trap '"$STACK" stop "$WORK/stack" >/dev/null 2>&1; rm -rf "$WORK"' EXIT
. "$(dirname "$0")/check_lib.sh"

PUBLIC_KEY=$("$PUBLISH" "$MANIFEST" "$CLIENT" "$WORK/dev-signing.pem" "$WORK/release") ||
    { echo "FAIL: publish.sh" >&2; exit 1; }
check "development key is private to its owner" same "$(stat -c %a "$WORK/dev-signing.pem")" 600
check "packed/ files are served without their prefix" test -f "$WORK/release/files/world.dat"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$STACK" start "$WORK/stack" --port "$PORT" --release "$WORK/release" >"$WORK/start.log" 2>&1 ||
    { echo "FAIL: the stack did not start" >&2; cat "$WORK/start.log" >&2; exit 1; }
URL=http://127.0.0.1:$PORT

"$UPDATE" --install-dir "$WORK/install" --update-url "$URL/update" --public-key "$PUBLIC_KEY" \
    >"$WORK/update.out" 2>"$WORK/update.err"
check "vxr-update installs the release" same "$?" 0
SRC=$(dirname "$PUBLISH")/release-src/game
check "world.dat installed" cmp -s "$WORK/install/packed/world.dat" "$SRC/packed/world.dat"
check "readme installed" cmp -s "$WORK/install/data/readme.txt" "$SRC/data/readme.txt"
check "client installed and executable" test -x "$WORK/install/vxr-client"
check "version.json written" grep -q '"packed/world.dat"' "$WORK/install/version.json"
"$UPDATE" --install-dir "$WORK/fallback" --update-url "$URL/update-fallback" --public-key "$PUBLIC_KEY" \
    >/dev/null 2>&1
check "the fallback address serves the same release" same "$?" 0
OTHER_KEY=$("$MANIFEST" keygen "$WORK/other.pem")
"$UPDATE" --install-dir "$WORK/other" --update-url "$URL/update" --public-key "$OTHER_KEY" >/dev/null 2>&1
check "a manifest signed with another key is refused" same "$?" 1

code() { curl -s --path-as-is -o /dev/null -w '%{http_code}' "$@"; }
check "no path escapes the release" same "$(code "$URL/update/files/../../stack/provider-keys.json")" 404
check "no listing of the release" same "$(code "$URL/update/files/")" 403
header() { curl -s -o /dev/null -D - "$1" | tr -d '\r' | sed -n "s/^$2: //Ip"; }
check "the manifest is revalidated on every fetch" same "$(header "$URL/update/manifest.json" Cache-Control)" no-cache
check "the news is revalidated on every fetch" same "$(header "$URL/update/news.txt" Cache-Control)" no-cache
check "files carry a validator" test -n "$(header "$URL/update/files/world.dat" ETag)"
check "nginx logged the request and its user agent" \
    grep -q '"GET /update/manifest.json HTTP/[0-9.]*" 200 .*VXRLauncher/0\.2\.0' "$WORK/stack/logs/nginx-access.log"

if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed; vxr-update said:" >&2
    cat "$WORK/update.err" >&2
    exit 1
fi
echo "devstack: all checks passed"
