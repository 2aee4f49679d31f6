#!/usr/bin/env bash
# Installs the player-facing component into a scratch prefix and runs the vexara-launcher
# bootstrap against scratch data folders, with the packaged launcher replaced by a small
# script that reports how it was started; then builds the .deb and the .tar.gz and reads
# them back. Paths contain spaces throughout.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CMAKE CPACK
set -euo pipefail

build=$1 source=$2 cmake=$3 cpack=$4

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0 checks=0

check() { # check WHAT COMMAND...: one assertion, named in the output
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
same() { [[ $1 == "$2" ]] || { printf '  expected: %q\n  got:      %q\n' "$2" "$1"; return 1; }; }
contains() { [[ $1 == *"$2"* ]] || { printf '  %q\n  does not contain %q\n' "$1" "$2"; return 1; }; }
mode_of() { stat -c %a -- "$1"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n $version ]] || { echo "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"; exit 1; }

# ---------------------------------------------------------------- install tree --
prefix="$work/install prefix"
"$cmake" --install "$build" --prefix "$prefix" --component launcher >/dev/null
tree=$(cd "$prefix" && find . -mindepth 1 ! -type d | sort)
expected_tree="./bin/vexara-launcher
./lib/vexara-launcher/version
./lib/vexara-launcher/vxr-launcher
./share/applications/vexara-launcher.desktop
./share/icons/hicolor/128x128/apps/vexara-launcher.png
./share/icons/hicolor/256x256/apps/vexara-launcher.png
./share/icons/hicolor/48x48/apps/vexara-launcher.png
./share/icons/hicolor/64x64/apps/vexara-launcher.png"
check "installed tree" same "$tree" "$expected_tree"
check "bootstrap is executable" same "$(mode_of "$prefix/bin/vexara-launcher")" 755
check "packaged launcher is executable" same "$(mode_of "$prefix/lib/vexara-launcher/vxr-launcher")" 755
check "packaged launcher is an ELF program" contains \
  "$(head -c 4 "$prefix/lib/vexara-launcher/vxr-launcher" | od -An -c)" "E   L   F"
check "version stamp" same "$(cat "$prefix/lib/vexara-launcher/version")" "$version"
for size in 48 64 128 256; do
  check "icon is a ${size}x$size PNG" contains \
    "$(file -b "$prefix/share/icons/hicolor/${size}x$size/apps/vexara-launcher.png")" "PNG image data, $size x $size"
done

desktop=$prefix/share/applications/vexara-launcher.desktop
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry validates" desktop-file-validate "$desktop"
else
  echo "note: desktop-file-validate not installed (scripts/setup installs it)"
fi
for line in "Name=Vexara Launcher" "Exec=vexara-launcher" "Icon=vexara-launcher" "Terminal=false" \
  "Categories=Game;"; do
  check "desktop entry has $line" grep -qxF -- "$line" "$desktop"
done
wm_class=$(sed -n 's/.*GLFW_X11_CLASS_NAME, "\(.*\)");/\1/p' "$source/launcher/src/glfw_window.cpp")
check "StartupWMClass is the window's class ($wm_class)" grep -qxF -- "StartupWMClass=$wm_class" "$desktop"

# ---------------------------------------------------------------- bootstrap --
# The stand-in launcher says which file was started, with which arguments, and which build
# it is.
fake_launcher() { # fake_launcher FILE BUILD_NAME
  printf '#!/bin/sh\necho "build: %s"\necho "path: $0"\nfor a in "$@"; do echo "arg: $a"; done\n' \
    "$2" >"$1"
  chmod 0755 "$1"
}
packaged=$prefix/lib/vexara-launcher/vxr-launcher
fake_launcher "$packaged" packaged-1

home="$work/home dir"
data="$work/data home"
mkdir -p "$home"
run() { env -u XDG_DATA_HOME HOME="$home" "$@" "$prefix/bin/vexara-launcher" "two words" second; }
copy="$data/vexara/vxr-launcher"

out=$(run XDG_DATA_HOME="$data")
check "first run starts the copy in XDG_DATA_HOME/vexara" same "$out" "build: packaged-1
path: $copy
arg: two words
arg: second"
check "copy is mode 755" same "$(mode_of "$copy")" 755
check "copied version is recorded" same "$(cat "$data/vexara/packaged-version")" "$version"

# The game lives beside the launcher; the bootstrap never touches it.
mkdir -p "$data/vexara/data"
echo "game" >"$data/vexara/data/game.pak"

# A self-update replaces the player's copy; a package file with a later time changes nothing.
fake_launcher "$copy" self-updated
touch -d '+1 day' "$packaged"
out=$(run XDG_DATA_HOME="$data")
check "second run keeps the self-updated copy" contains "$out" "build: self-updated"

# An older package (the player downgraded it) keeps the copy too.
echo "0.0.1" >"$prefix/lib/vexara-launcher/version"
out=$(run XDG_DATA_HOME="$data")
check "older packaged version keeps the copy" contains "$out" "build: self-updated"

# A newer package replaces it.
newer="$version.1"
echo "$newer" >"$prefix/lib/vexara-launcher/version"
fake_launcher "$packaged" packaged-2
out=$(run XDG_DATA_HOME="$data")
check "newer packaged version replaces the copy" contains "$out" "build: packaged-2"
check "newer version is recorded" same "$(cat "$data/vexara/packaged-version")" "$newer"
check "game files are untouched" same "$(cat "$data/vexara/data/game.pak")" "game"
check "no temporary files are left" same "$(cd "$data/vexara" && ls -A | sort | tr '\n' ' ')" \
  "data packaged-version vxr-launcher "

# The copy gone: copied again even though the version is the recorded one.
rm "$copy"
out=$(run XDG_DATA_HOME="$data")
check "missing copy is copied again" contains "$out" "build: packaged-2"

# Without an absolute XDG_DATA_HOME: ~/.local/share/vexara.
for value in unset "" relative/data; do
  rm -rf "$home/.local"
  if [[ $value == unset ]]; then out=$(run); else out=$(cd "$work" && run XDG_DATA_HOME="$value"); fi
  check "XDG_DATA_HOME '$value': ~/.local/share/vexara" contains "$out" \
    "path: $home/.local/share/vexara/vxr-launcher"
done
check "relative XDG_DATA_HOME creates nothing" same "$(ls -A "$work" | grep -c relative || true)" 0

# Started through a symbolic link (a link on PATH): the package is still found.
mkdir -p "$work/link dir"
ln -s "$prefix/bin/vexara-launcher" "$work/link dir/vexara-launcher"
out=$(env HOME="$home" XDG_DATA_HOME="$data" "$work/link dir/vexara-launcher")
check "start through a symbolic link" contains "$out" "path: $copy"

# No HOME and no XDG_DATA_HOME: a clear error, nothing started.
status=0
err=$(env -u HOME -u XDG_DATA_HOME "$prefix/bin/vexara-launcher" 2>&1 >/dev/null) || status=$?
check "no HOME fails with a message" same "$status:$err" \
  "1:vexara-launcher: HOME is not set to an absolute folder; cannot choose where to install"

# ---------------------------------------------------------------- a kill mid-copy --
# Killed between writing its temporary copies and renaming them (here by an mv that kills
# its whole process group), the bootstrap leaves them behind; the next run sweeps them. Only
# its own names are swept, and only regular files of the player's: a link by that name (and
# what it points at), a folder, another user's file and other names stay.
killed="$work/killed data"
kdir=$killed/vexara
mkdir -p "$work/killing mv"
printf '#!/bin/sh\nkill -KILL 0\n' >"$work/killing mv/mv"
chmod 0755 "$work/killing mv/mv"
env -u XDG_DATA_HOME HOME="$home" XDG_DATA_HOME="$killed" PATH="$work/killing mv:$PATH" \
  setsid -w "$prefix/bin/vexara-launcher" >/dev/null 2>&1 || true
check "a kill before the rename leaves the temporary copies" same \
  "$(ls -A "$kdir" | grep -cE '^\.(vxr-launcher|packaged-version)\.[A-Za-z0-9]{6}$' || true)" 2
echo "the player's own" >"$work/kept target"
ln -s "$work/kept target" "$kdir/.vxr-launcher.LinkAA"
mkdir "$kdir/.vxr-launcher.FoldAA"
echo "notes" >"$kdir/.vxr-launcher.notes"
echo "notes" >"$kdir/vxr-launcher.NameAA"
kept=(.vxr-launcher.FoldAA .vxr-launcher.LinkAA .vxr-launcher.notes vxr-launcher.NameAA)
if [[ $(id -u) == 0 ]]; then
  echo "theirs" >"$kdir/.vxr-launcher.TheirA"
  chown 65532:65532 "$kdir/.vxr-launcher.TheirA"
  kept+=(.vxr-launcher.TheirA)
fi
names_in() { ls -A "$1" | LC_ALL=C sort | tr '\n' ' '; }
out=$(env -u XDG_DATA_HOME HOME="$home" XDG_DATA_HOME="$killed" "$prefix/bin/vexara-launcher")
check "the next run starts the copy" contains "$out" "build: packaged-2"
check "the next run sweeps its own leftovers and nothing else" same "$(names_in "$kdir")" \
  "$(printf '%s\n' "${kept[@]}" packaged-version vxr-launcher | LC_ALL=C sort | tr '\n' ' ')"
check "the link's target is untouched" same "$(cat "$work/kept target")" "the player's own"

# ---------------------------------------------------------------- bad days --
# A copy that cannot be refreshed (full disk, read-only folder) is started as it is, with a
# line saying why; a folder at the launcher's or the record's name is left alone, with no
# copy made over and over and no temporary files. The package is a version newer than the
# record the cases lay out. Each case gets a data folder of its own, laid out by PREPARE
# (run there); a full or read-only disk is a small tmpfs mounted at the install folder in a
# mount namespace of the case's own, so nothing stays mounted after it. A folder in use is
# locked by the case's shell, which the bootstrap runs under.
can_mount=
mkdir -p "$work/probe"
unshare --mount --propagation private mount -t tmpfs -o size=64k tmpfs "$work/probe" 2>/dev/null &&
  can_mount=yes
[[ -n $can_mount ]] || echo "note: cannot mount a tmpfs here (needs root): full and read-only disk cases skipped"

# Runs in the case's namespace: DIR DISK RESULT RUNS PREPARE, then the bootstrap's command.
# Leaves the last run's out, err and status in RESULT, and the install folder's files (and
# the version record) as they are after all runs.
bad_day_body='
dir=$1 disk=$2 result=$3 runs=$4 prepare=$5
shift 5
[[ -z $disk || $disk == locked ]] || mount -t tmpfs -o size=1m tmpfs "$dir" || exit 1
(cd "$dir" && eval "$prepare") || exit 1
case $disk in
  # As a running launcher or vxr-update holds it: a lock on the folder itself.
  locked) exec 8<"$dir" && flock -n 8 || exit 1 ;;
  full) dd if=/dev/zero of="$dir/filler" bs=4k 2>/dev/null ;;
  read-only) mount -o remount,ro "$dir" || exit 1 ;;
esac
for ((i = 0; i < runs; i++)); do
  status=0
  "$@" >"$result/out" 2>"$result/err" || status=$?
done
echo "$status" >"$result/status"
(cd "$dir" && find . -mindepth 1 | sort | tr "\n" " ") >"$result/files"
cat "$dir/packaged-version" >"$result/record" 2>/dev/null || true
'
export -f fake_launcher
export old_version=$version

bad_days=(
  # name | disk | runs | prepare | status | build started | files after | stderr has | and
  "full disk, copy there|full|1|fake_launcher vxr-launcher self-updated; echo \$old_version >packaged-version|0|self-updated|./filler ./packaged-version ./vxr-launcher |could not refresh @DIR@/vxr-launcher from the package (|No space left on device"
  "read-only folder, copy there|read-only|1|fake_launcher vxr-launcher self-updated; echo \$old_version >packaged-version|0|self-updated|./packaged-version ./vxr-launcher |could not refresh @DIR@/vxr-launcher from the package (|Read-only file system"
  "read-only folder, no copy|read-only|1|:|1|||vexara-launcher: cannot install the launcher into @DIR@: |Read-only file system"
  "in use by a running launcher|locked|1|fake_launcher vxr-launcher self-updated; echo \$old_version >packaged-version|0|self-updated|./packaged-version ./vxr-launcher |vexara-launcher: @DIR@ is in use by a running launcher or vxr-update; not refreshed from the package now|"
  "in use, no copy|locked|1|:|1|||vexara-launcher: cannot install the launcher into @DIR@: it is in use by a running launcher or vxr-update|"
  "a folder at vxr-launcher|-|2|mkdir vxr-launcher; echo \$old_version >packaged-version|1||./packaged-version ./vxr-launcher |vexara-launcher: @DIR@/vxr-launcher is not a file; move it away to let the launcher be installed there|"
  "a folder at packaged-version, copy there|-|2|fake_launcher vxr-launcher self-updated; mkdir packaged-version|0|self-updated|./packaged-version ./vxr-launcher |vexara-launcher: @DIR@/packaged-version is not a file: the launcher there is not refreshed from the package until it is moved away|"
  "a folder at packaged-version, no copy|-|2|mkdir packaged-version|0|packaged-2|./packaged-version ./vxr-launcher |vexara-launcher: @DIR@/packaged-version is not a file: the launcher there is not refreshed from the package until it is moved away|"
)
n=0
for row in "${bad_days[@]}"; do
  IFS='|' read -r name disk runs prepare want_status want_build want_files want_err want_err2 <<<"$row"
  [[ $disk == - ]] && disk=
  [[ $disk == locked ]] && lock_only=yes || lock_only=
  if [[ -n $disk && -z $lock_only && -z $can_mount ]]; then continue; fi
  n=$((n + 1))
  case_data="$work/bad days/$n data"
  dir=$case_data/vexara
  result="$work/bad days/$n result"
  mkdir -p "$dir" "$result"
  namespace=()
  [[ -z $disk || -n $lock_only ]] || namespace=(unshare --mount --propagation private --)
  "${namespace[@]}" bash -c "$bad_day_body" bad-day "$dir" "$disk" "$result" "$runs" "$prepare" \
    env -u XDG_DATA_HOME HOME="$home" XDG_DATA_HOME="$case_data" "$prefix/bin/vexara-launcher"
  out=$(cat "$result/out" 2>/dev/null || true)
  err=$(cat "$result/err" 2>/dev/null || true)
  check "$name: exit status $want_status" same "$(cat "$result/status" 2>/dev/null || true)" "$want_status"
  if [[ -n $want_build ]]; then
    check "$name: starts the copy ($want_build)" same "$out" "build: $want_build
path: $dir/vxr-launcher"
  else
    check "$name: starts nothing" same "$out" ""
  fi
  check "$name: says why" contains "$err" "${want_err//@DIR@/$dir}"
  [[ -z $want_err2 ]] || check "$name: gives the reason" contains "$err" "$want_err2"
  check "$name: files left" same "$(cat "$result/files")" "$want_files"
  if [[ $prepare == *old_version* ]]; then
    check "$name: the record is unchanged" same "$(cat "$result/record")" "$version"
  fi
done

# ---------------------------------------------------------------- packages --
pkg="$work/packages"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$pkg" >"$work/cpack-deb.log" ||
  { cat "$work/cpack-deb.log"; exit 1; }
deb="$pkg/vexara-launcher_${version}_$(dpkg --print-architecture).deb"
check ".deb is named vexara-launcher_${version}_ARCH.deb" test -f "$deb"
info=$(dpkg-deb -f "$deb")
check ".deb package name" contains "$info" "Package: vexara-launcher"
check ".deb version" contains "$info" "Version: $version"
check ".deb section" contains "$info" "Section: games"
check ".deb recommends" contains "$info" "Recommends: fonts-noto-cjk, xdg-utils"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libglfw3 libcurl4 libssl3 libfmt9 libkeyutils1 libspng0 librsvg2-2 libfontconfig1 libc6; do
  check ".deb depends on $lib" contains "$depends" "$lib"
done
check ".deb has no maintainer scripts" same "$(dpkg-deb -I "$deb" | grep -cE '(pre|post)(inst|rm)' || true)" 0
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$' | sort)
check ".deb files" same "$contents" "./usr/bin/vexara-launcher
./usr/lib/vexara-launcher/version
./usr/lib/vexara-launcher/vxr-launcher
./usr/share/applications/vexara-launcher.desktop
./usr/share/icons/hicolor/128x128/apps/vexara-launcher.png
./usr/share/icons/hicolor/256x256/apps/vexara-launcher.png
./usr/share/icons/hicolor/48x48/apps/vexara-launcher.png
./usr/share/icons/hicolor/64x64/apps/vexara-launcher.png"
check ".deb bootstrap mode" contains "$(dpkg-deb -c "$deb" | grep ./usr/bin/vexara-launcher)" "-rwxr-xr-x"

"$cpack" --config "$build/CPackConfig.cmake" -G TGZ -B "$pkg" >"$work/cpack-tgz.log" ||
  { cat "$work/cpack-tgz.log"; exit 1; }
top=vexara-launcher-$version-linux-x86_64
tgz="$pkg/$top.tar.gz"
check ".tar.gz is named $top.tar.gz" test -f "$tgz"
check ".tar.gz files" same "$(tar -tzf "$tgz" | grep -v '/$' | sort)" "$top/README
$top/bin/vexara-launcher
$top/lib/vexara-launcher/version
$top/lib/vexara-launcher/vxr-launcher
$top/share/applications/vexara-launcher.desktop
$top/share/icons/hicolor/128x128/apps/vexara-launcher.png
$top/share/icons/hicolor/256x256/apps/vexara-launcher.png
$top/share/icons/hicolor/48x48/apps/vexara-launcher.png
$top/share/icons/hicolor/64x64/apps/vexara-launcher.png"

# The unpacked tarball works the same way from wherever it is.
mkdir -p "$work/un packed"
tar -xzf "$tgz" -C "$work/un packed"
check ".tar.gz README says how to run it" grep -qF "./bin/vexara-launcher" "$work/un packed/$top/README"
fake_launcher "$work/un packed/$top/lib/vexara-launcher/vxr-launcher" portable
out=$(env HOME="$home" XDG_DATA_HOME="$work/portable data" "$work/un packed/$top/bin/vexara-launcher")
check "unpacked tarball starts its copy" same "$out" "build: portable
path: $work/portable data/vexara/vxr-launcher"

echo "package: $((checks - failures)) passed, $failures failed"
((failures == 0))
