# Shared by the update tests that run behind a real nginx (update_tls.sh,
# update_shedding.sh, update_compression.sh): checks that print "ok:" or "FAIL:" and set
# `failed`, a free loopback port, and an nginx that serves from the test's folder $WORK.
# Either set WORK before sourcing it and call stop_nginx from the test's exit trap, or call
# make_work_dir, which does both.

failed=0

# Makes the test's folder $WORK (/tmp/vxr-NAME-XXXXXX); when the script ends, nginx is
# stopped and the folder removed, and the script keeps its exit status.
make_work_dir() { # NAME
    WORK=$(mktemp -d "/tmp/vxr-$1-XXXXXX")
    trap end_of_test EXIT INT TERM
}
end_of_test() {
    local status=$?
    stop_nginx
    rm -rf "$WORK"
    exit $status
}
check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failed=1
    fi
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

NGINX_PID=
# Writes $WORK/nginx.conf with HTTP as the body of its http block (servers, log formats),
# keeping every file nginx writes below $WORK, starts nginx and waits until URL answers.
start_nginx() { # HTTP URL [CURL OPTION...]
    local http=$1 url=$2
    shift 2
    mkdir -p "$WORK/logs" "$WORK/tmp"
    cat > "$WORK/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 256; }
http {
    client_body_temp_path $WORK/tmp/body;
    proxy_temp_path $WORK/tmp/proxy;
    fastcgi_temp_path $WORK/tmp/fastcgi;
    uwsgi_temp_path $WORK/tmp/uwsgi;
    scgi_temp_path $WORK/tmp/scgi;
    default_type application/octet-stream;
$http
}
CONF
    nginx -p "$WORK" -c "$WORK/nginx.conf" &
    NGINX_PID=$!
    for _ in $(seq 100); do
        if curl -s -o /dev/null "$@" "$url"; then return 0; fi
        sleep 0.1
    done
    echo "nginx did not answer at $url:"
    cat "$WORK/logs/error.log" 2>/dev/null
    return 1
}

stop_nginx() {
    if [ -n "$NGINX_PID" ]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
    NGINX_PID=
}
