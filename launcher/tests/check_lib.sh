# Shared by the command-line tool tests: count failed checks in FAILURES.

FAILURES=0

check() { # description, then a command that must succeed
    what=$1; shift
    if "$@"; then :; else
        echo "FAIL: $what" >&2
        FAILURES=$((FAILURES + 1))
    fi
}
same() { [ "$1" = "$2" ] || { printf 'expected: %s\n  actual: %s\n' "$2" "$1" >&2; return 1; }; }
