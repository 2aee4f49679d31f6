#!/usr/bin/env bash
# Typing into the sign-in dialog at a person's speed (20 keys a second) straight after it
# opens: every submission must reach the back end exactly as typed. A fake back end on a free
# port, where the test build of the launcher is pointed, records each e-mail and password
# pair and refuses them all, so the dialog stays open with its error between rounds.
#
# Each round closes the dialog with its cross and opens it again from the account row, so
# every round starts right after opening. The e-mail field keeps the previous round's text
# (the dialog keeps the e-mail for the next attempt), so each round selects it all with
# Ctrl+A before typing, as a person replacing it would; the password is typed without it,
# since a field given the focus by the dialog starts with its old text selected.
#
# Usage: typing_test.sh VXR_LAUNCHER_E2E
set -uo pipefail

launcher_bin=$1
here=$(dirname "$0")
rounds=20

source "$here/lib.sh"
begin_test typing

record="$work/submissions.jsonl"
start_backend "$record" --refuse

start_offline_launcher "$launcher_bin" VXR_TEST_ORIGIN="$origin"
xdotool windowactivate --sync "$window" >/dev/null 2>&1

# Where the dialog writes its error message: centred at (640,584), under the box. The
# refusal reads "Invalid credentials, or use Discord button below"; its first letter, a
# capital I drawn twice one point apart, reads as a small i, so the check starts after it.
error_line=380x22+450+573
refused="credentials, or use Discord button below"

# --- helpers -------------------------------------------------------------------------

# Opens the dialog from the account row's sign button; it puts the focus in the e-mail field.
open_dialog() {
  xdotool mousemove --window "$window" 653 537 click 1
}

# Closes the dialog with its cross and waits, as a person would, until the news panel,
# hidden while the dialog is open, reads again; says so when it does not.
close_dialog() { # NAME
  xdotool mousemove --window "$window" 834 200 click 1
  wait_reads "$1-closed" 200x16+104+225 "Welcome to Vexara!" 10 2>/dev/null && return 0
  echo "# $1: the cross did not close the dialog" >&2
  return 1
}

# Number of submissions the back end has recorded.
recorded() {
  if [[ -f "$record" ]]; then wc -l <"$record"; else echo 0; fi
}

# Waits up to 15 s for the back end to have recorded N submissions.
wait_recorded() { # N
  local end=$((SECONDS + 15))
  while (($(recorded) < $1)); do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# The record line the fake back end writes for a submission of EMAIL and PASSWORD.
record_line() { # EMAIL PASSWORD
  python3 -c 'import json, sys; print(json.dumps({"email": sys.argv[1], "password": sys.argv[2]}, ensure_ascii=False))' "$1" "$2"
}

# Succeeds when submission N was EMAIL and PASSWORD, exactly; otherwise says what came.
recorded_as() { # N EMAIL PASSWORD
  local want got
  want=$(record_line "$2" "$3")
  got=$(sed -n "$1p" "$record" 2>/dev/null)
  [[ "$got" == "$want" ]] && return 0
  echo "# submission $1: typed $want, recorded '${got:-nothing}'" >&2
  return 1
}

# Succeeds when submission N arrives as EMAIL and PASSWORD and the dialog then shows the
# back end's refusal, which also tells that the launcher is ready for the next round.
# On failure the window is kept as NAME-failed.png.
submitted() { # N EMAIL PASSWORD NAME
  if ! wait_recorded "$1"; then
    echo "# submission $1 never arrived" >&2
    shot "$4-failed"
    return 1
  fi
  recorded_as "$@" || { shot "$4-failed"; return 1; }
  wait_reads "$4" "$error_line" "$refused" 15
}

# A random password of 12 letters and digits.
random_password() {
  tr -dc 'A-Za-z0-9' </dev/urandom | head -c 12
}

# --- 20 rounds straight after opening ------------------------------------------------------
exact=0
for round in $(seq "$rounds"); do
  email="player$round.$(tr -dc 'a-z0-9' </dev/urandom | head -c 5)@vexara.test"
  password=$(random_password)
  n=$(($(recorded) + 1))
  # After the first round the dialog is still open with the refusal: close and reopen.
  ((round > 1)) && close_dialog "round-$round"
  open_dialog
  xdotool key --delay 50 ctrl+a type --delay 50 "$email"
  xdotool key --delay 50 Return type --delay 50 "$password"
  xdotool key --delay 50 Return
  submitted "$n" "$email" "$password" "round-$round" && exact=$((exact + 1))
done
check "typing straight after opening: $exact of $rounds submissions recorded exactly as typed" \
  test "$exact" -eq "$rounds"

# --- one round with corrections ------------------------------------------------------------
# A person replaces a wrong e-mail with Ctrl+A, fixes a typo with BackSpace, and retypes a
# wrong password after selecting it all; what arrives is the corrected text only.
n=$(($(recorded) + 1))
close_dialog corrections
open_dialog
xdotool key --delay 50 ctrl+a type --delay 50 "wrong@exmaple.org"
xdotool key --delay 50 ctrl+a type --delay 50 "tpyist"
xdotool key --delay 50 BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type --delay 50 "ypist@vexara.test"
xdotool key --delay 50 Return type --delay 50 "h0rse"
xdotool key --delay 50 ctrl+a type --delay 50 "Stable9x"
xdotool key --delay 50 BackSpace type --delay 50 "Q"
xdotool key --delay 50 Return
check "corrections: the submission is the corrected text" \
  submitted "$n" "typist@vexara.test" "Stable9Q" corrections

# --- Enter in an empty password field --------------------------------------------------------
# The dialog says what is missing and sends nothing; the cursor stays in the password
# field, so the password typed next and Enter submit.
n=$(($(recorded) + 1))
close_dialog empty_password
open_dialog
xdotool key --delay 50 ctrl+a type --delay 50 "empty.first@vexara.test"
xdotool key --delay 50 Return ctrl+a BackSpace Return
check "empty password: the dialog reads 'Enter an email and password'" \
  wait_reads empty_password "$error_line" "Enter an email and password" 15
check "empty password: nothing is sent" test "$(recorded)" -eq $((n - 1))
xdotool type --delay 50 "Later7typed"
xdotool key --delay 50 Return
check "empty password: the password typed next is submitted with Enter" \
  submitted "$n" "empty.first@vexara.test" "Later7typed" empty_password_then_typed

total=$(recorded)
check "no submission arrived twice or unasked ($total recorded, at most $((rounds + 2)) made)" \
  test "$total" -le $((rounds + 2))

finish_test stderr.log
