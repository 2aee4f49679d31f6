#!/bin/bash
# The headless updater's speed limit, end to end behind nginx: with --limit-rate, every
# transfer of the run together stays within the limit (four files fetched side by side take
# at least as long as their bytes need at that rate), the release arrives intact, and a rate
# that is not one is a usage error.
#
# usage: update_limit_rate.sh VXR_UPDATE VXR_MANIFEST
set -euo pipefail

VXR_UPDATE=$(realpath "$1")
VXR_MANIFEST=$(realpath "$2")

source "$(dirname "$0")/nginx_lib.sh"
make_work_dir limit-rate

cd "$WORK"
mkdir -p image/data www/rel/files
for i in 1 2 3 4; do head -c 786432 /dev/urandom > "image/data/part$i.pak"; done # 3 MiB in all
PUBLIC_KEY=$("$VXR_MANIFEST" keygen signing.pem)
"$VXR_MANIFEST" build image --version 1.0.0 > rel.json
"$VXR_MANIFEST" sign signing.pem rel.json www/rel/manifest.json
cp -r image/data www/rel/files/
printf 'news\n' > www/rel/news.txt

PORT=$(free_port)
start_nginx "
    server {
        listen 127.0.0.1:$PORT;
        root $WORK/www;
        access_log off;
    }" "http://127.0.0.1:$PORT/rel/news.txt"

set +e
"$VXR_UPDATE" --install-dir "$WORK/bad" --update-url "http://127.0.0.1:$PORT/rel" \
    --public-key "$PUBLIC_KEY" --limit-rate 4X > bad.out 2> bad.err
echo $? > bad.status
began=$(date +%s.%N)
"$VXR_UPDATE" --install-dir "$WORK/install" --update-url "http://127.0.0.1:$PORT/rel" \
    --public-key "$PUBLIC_KEY" --limit-rate 1M > run.out 2> run.err
echo $? > run.status
ended=$(date +%s.%N)
set -e
stop_nginx

intact() {
    local i
    for i in 1 2 3 4; do cmp -s "image/data/part$i.pak" "install/data/part$i.pak" || return 1; done
}
# 3 MiB at 1 MiB/s, less the quarter second the limit may run ahead after an idle spell and
# the first piece of each of the four transfers.
at_most_the_limit() {
    awk -v a="$began" -v b="$ended" 'BEGIN {
        least = (3 * 1048576 - 0.25 * 1048576 - 4 * 65536) / 1048576
        printf "took %.2f s; the limit allows no less than %.2f s\n", b - a, least
        exit !(b - a >= least) }'
}

check "a rate that is not one is a usage error" grep -qx 2 bad.status
check "the usage error says why" grep -q -- "--limit-rate: a rate is a number" bad.err
check "the limited run exits 0" grep -qx 0 run.status
check "it ends ready" grep -qx "Ready to play!" run.out
check "every file arrived intact" intact
check "the four transfers together kept to 1 MiB/s" at_most_the_limit

[ "$failed" = 0 ] || { tail -20 run.err; exit 1; }
echo "all limit-rate checks passed"
