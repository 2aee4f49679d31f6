#!/bin/bash
# Load shedding end to end: nginx on loopback serves the release's files to four
# connections at a time (limit_conn 4) and turns the rest away with 503 and "Retry-After: 1",
# as a busy site does, while the launcher keeps many transfers in flight. One run of
# vxr-update must bring the whole release, every file intact, and no file may be asked for
# again sooner than a second after it was turned away.
#
# usage: update_shedding.sh VXR_UPDATE VXR_MANIFEST
set -euo pipefail

VXR_UPDATE=$(realpath "$1")
VXR_MANIFEST=$(realpath "$2")
FILES=64

source "$(dirname "$0")/nginx_lib.sh"
make_work_dir shedding

# --- the release ----------------------------------------------------------------------
cd "$WORK"
mkdir -p image/data www/rel/files
for i in $(seq 1 $FILES); do
    head -c 262144 /dev/urandom > "image/data/part$i.pak"
done
PUBLIC_KEY=$("$VXR_MANIFEST" keygen signing.pem)
"$VXR_MANIFEST" build image --version 1.0.0 > rel.json
"$VXR_MANIFEST" sign signing.pem rel.json www/rel/manifest.json
cp -r image/data www/rel/files/
printf 'news\n' > www/rel/news.txt

# --- nginx ----------------------------------------------------------------------------
PORT=$(free_port)
start_nginx "
    # When each request began and ended, what it got, and for which file.
    log_format shed '\$msec \$request_time \$status \$uri';
    limit_conn_zone \$binary_remote_addr zone=files:1m;
    map \$status \$retry_after { 503 1; default \"\"; }
    server {
        listen 127.0.0.1:$PORT;
        root $WORK/www;
        access_log $WORK/logs/access.log shed;
        location /rel/files/ {
            limit_conn files 4;
            limit_conn_status 503;
            limit_rate 1m;
            add_header Retry-After \$retry_after always;
        }
    }" "http://127.0.0.1:$PORT/rel/news.txt"

# --- one run --------------------------------------------------------------------------
set +e
"$VXR_UPDATE" --install-dir "$WORK/install" --update-url "http://127.0.0.1:$PORT/rel" \
    --public-key "$PUBLIC_KEY" > run.out 2> run.err
echo $? > run.status
set -e
stop_nginx

intact() {
    local i
    for i in $(seq 1 $FILES); do
        cmp -s "image/data/part$i.pak" "install/data/part$i.pak" || return 1
    done
}
# For each file: no request began sooner than a second after the last 503 it got (with
# the log's millisecond rounding), and its last answer was the file.
spaced_as_asked() {
    awk '$4 ~ /^\/rel\/files\// {
            end = $1; start = $1 - $2; uri = $4
            if (uri in shed_at && start < shed_at[uri] + 1 - 0.005) {
                printf "%s asked again %.3fs after a 503\n", uri, start - shed_at[uri]; bad = 1
            }
            if ($3 == 503) shed_at[uri] = end; else delete shed_at[uri]
            last[uri] = $3
        }
        END {
            for (uri in last) if (last[uri] != 200) { print uri " ended with " last[uri]; bad = 1 }
            exit bad
        }' logs/access.log
}

check "one run exits 0" grep -qx 0 run.status
check "it ends ready" grep -qx "Ready to play!" run.out
check "no file failed" bash -c '! grep -q "^FAILED" run.err'
check "every file arrived intact" intact
check "version.json written" test -s install/version.json
check "the server turned requests away" grep -q ' 503 /rel/files/' logs/access.log
check "no file was asked for again before the server's second was up" spaced_as_asked

echo "requests: $(grep -c ' /rel/files/' logs/access.log) for $FILES files," \
    "$(grep -c ' 503 /rel/files/' logs/access.log) turned away"
if [ "$failed" != 0 ]; then
    grep -E '^FAILED|FAIL: ' run.err | head -20
    tail -5 logs/error.log
    exit 1
fi
echo "all load-shedding checks passed"
