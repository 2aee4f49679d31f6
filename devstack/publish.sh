#!/usr/bin/env bash
# Publishes the demo release for the development stack: signs a manifest of
# release-src/game plus the stand-in client with a throwaway development key, and lays the
# files out the way the update server serves them.
#
# usage: devstack/publish.sh VXR_MANIFEST VXR_CLIENT KEY_FILE RELEASE_DIR
#   VXR_MANIFEST  the built vxr-manifest
#   VXR_CLIENT    the built vxr-client, published as the game client
#   KEY_FILE      development signing key; made (mode 0600) if it does not exist. It belongs
#                 in a build directory: it must never be committed.
#   RELEASE_DIR   receives news.txt, manifest.json and files/
# Prints the key's public key (64 hex digits) on standard output.
# VXR_RELEASE_VERSION names the release (default dev-1); VXR_RELEASE_LAUNCHER, when set, is
# a launcher executable published as "vxr-launcher", which running launchers update to.
set -euo pipefail
if (($# != 4)); then
  sed -n '5,13p' "$0" >&2
  exit 2
fi
manifest_tool=$1 client=$2 key=$3 out=$4
src=$(cd "$(dirname "$0")" && pwd)/release-src

if [[ ! -e $key ]]; then
  mkdir -p "$(dirname "$key")"
  "$manifest_tool" keygen "$key" >/dev/null
fi
chmod 600 "$key"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/game
mkdir "$stage"
cp -R "$src/game/." "$stage/"
cp "$client" "$stage/vxr-client"
if [[ -n ${VXR_RELEASE_LAUNCHER:-} ]]; then
  cp "$VXR_RELEASE_LAUNCHER" "$stage/vxr-launcher"
fi

mkdir -p "$out"
rm -rf "$out/files" "$out/manifest.json" "$out/news.txt"
"$manifest_tool" build "$stage" --version "${VXR_RELEASE_VERSION:-dev-1}" \
  --update-message "Development release" >"$work/unsigned.json"
"$manifest_tool" sign "$key" "$work/unsigned.json" "$out/manifest.json"
cp "$src/news.txt" "$out/news.txt"

# The launcher asks for a file at its key, with one leading "packed/" left out.
(cd "$stage" && find . -type f -printf '%P\n') | while IFS= read -r key_path; do
  served=${key_path#packed/}
  mkdir -p "$out/files/$(dirname "$served")"
  cp "$stage/$key_path" "$out/files/$served"
done

"$manifest_tool" pubkey "$key"
