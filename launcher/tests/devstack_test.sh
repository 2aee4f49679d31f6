#!/bin/sh
# Publishes the demo release with a throwaway key, serves it with vxr-devstack on a free
# port, installs it with vxr-update, and walks the back end's sign-in and ticket flow.
# usage: devstack_test.sh PUBLISH_SH VXR_MANIFEST VXR_CLIENT VXR_DEVSTACK VXR_UPDATE
set -u
PUBLISH=$1 MANIFEST=$2 CLIENT=$3 DEVSTACK=$4 UPDATE=$5
WORK=$(mktemp -d)
STACK_PID=
trap '[ -n "$STACK_PID" ] && kill "$STACK_PID" 2>/dev/null; rm -rf "$WORK"' EXIT
. "$(dirname "$0")/check_lib.sh"
member() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; } # a string member of compact JSON

PUBLIC_KEY=$("$PUBLISH" "$MANIFEST" "$CLIENT" "$WORK/dev-signing.pem" "$WORK/release") ||
    { echo "FAIL: publish.sh" >&2; exit 1; }
check "development key is private to its owner" same "$(stat -c %a "$WORK/dev-signing.pem")" 600
check "packed/ files are served without their prefix" test -f "$WORK/release/files/world.dat"

"$DEVSTACK" --port 0 --release "$WORK/release" >"$WORK/stack.out" 2>"$WORK/stack.err" &
STACK_PID=$!
PORT=
for _ in $(seq 50); do
    PORT=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$WORK/stack.out")
    [ -n "$PORT" ] && break
    sleep 0.1
done
[ -n "$PORT" ] || { echo "FAIL: vxr-devstack did not start" >&2; cat "$WORK/stack.err" >&2; exit 1; }
URL=http://127.0.0.1:$PORT

# Update server
"$UPDATE" --install-dir "$WORK/install" --update-url "$URL/update" --public-key "$PUBLIC_KEY" \
    >"$WORK/update.out" 2>"$WORK/update.err"
check "vxr-update installs the release" same "$?" 0
check "world.dat installed" cmp -s "$WORK/install/packed/world.dat" "$(dirname "$PUBLISH")/release-src/game/packed/world.dat"
check "readme installed" cmp -s "$WORK/install/data/readme.txt" "$(dirname "$PUBLISH")/release-src/game/data/readme.txt"
check "client installed and executable" test -x "$WORK/install/vxr-client"
check "version.json written" grep -q '"packed/world.dat"' "$WORK/install/version.json"
OTHER_KEY=$("$MANIFEST" keygen "$WORK/other.pem")
"$UPDATE" --install-dir "$WORK/other" --update-url "$URL/update" --public-key "$OTHER_KEY" >/dev/null 2>&1
check "a manifest signed with another key is refused" same "$?" 1
check "no path escapes the release" same \
    "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' "$URL/update/files/../manifest.json")" 404

# Back end
status() { curl -s -o "$WORK/body" -w '%{http_code}' "$@"; }
check "wrong password refused" same "$(status -X POST -H 'Content-Type: application/json' \
    -d '{"email":"demo@vexara.local","password":"wrong"}' "$URL/backend/auth/launcher-login")" 401
check "right password accepted" same "$(status -X POST -H 'Content-Type: application/json' \
    -d '{"email":"demo@vexara.local","password":"vexara"}' "$URL/backend/auth/launcher-login")" 200
ACCESS=$(member access_token <"$WORK/body")
REFRESH=$(member refresh_token <"$WORK/body")
check "tokens issued" test -n "$ACCESS" -a -n "$REFRESH"
check "characters need the token" same "$(status "$URL/backend/auth/me/characters")" 401
check "characters with the token" same "$(status -H "Authorization: Bearer $ACCESS" "$URL/backend/auth/me/characters")" 200
check "display name" same "$(member display_name <"$WORK/body")" Wanderer
check "game ticket with the token" same "$(status -X POST -H "Authorization: Bearer $ACCESS" \
    -H 'Content-Type: application/json' -d '{}' "$URL/backend/auth/game-token")" 200
check "ticket issued" test -n "$(member ticket <"$WORK/body")"
check "game ticket with a wrong token" same "$(status -X POST -H "Authorization: Bearer x$ACCESS" \
    -d '{}' "$URL/backend/auth/game-token")" 401

# Refresh tokens rotate: the first use works, the second does not.
refresh() { status -d grant_type=refresh_token -d client_id=vxr-launcher --data-urlencode "refresh_token=$REFRESH" "$URL/oidc/token"; }
check "refresh grant" same "$(refresh)" 200
check "used refresh token refused" same "$(refresh)" 400

check "the log carries no token" sh -c "! grep -qF -e '$ACCESS' -e '$REFRESH' '$WORK/stack.err'"
check "one log line per request" grep -q '^\[devstack\] POST /backend/auth/game-token 401$' "$WORK/stack.err"

if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed; vxr-update said:" >&2
    cat "$WORK/update.err" >&2
    exit 1
fi
echo "devstack: all checks passed"
