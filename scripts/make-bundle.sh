#!/usr/bin/env bash
# Lays out the Linux bundle from a finished build tree (it copies, never builds).
# Usage: scripts/make-bundle.sh BUILD OUT
# Writes OUT/Kelvanto.app (Contents/MacOS: the three programs and the libraries they load, as real
# files; Contents/Info.plist: the project version) and OUT/Kelvanto-update.app.tar.gz, the release archive.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 BUILD OUT" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ -z "$version" ]]; then
  echo "no project version in $build/CMakeCache.txt" >&2
  exit 1
fi

programs=("$build/app/kelvanto" "$build/app/kelvanto-mcp-server")
sidecar=$(find "$build" -name kelvanto-asr-sidecar -type f -perm -u+x -print -quit)
programs+=("$sidecar")
for program in "${programs[@]}"; do
  if [[ ! -x "$program" ]]; then
    echo "missing program: ${program:-kelvanto-asr-sidecar}; build it first" >&2
    exit 1
  fi
done

bundle="$out/Kelvanto.app"
rm -rf "$bundle" "$out/Kelvanto-update.app.tar.gz"
mkdir -p "$bundle/Contents/MacOS"
# Links are followed: the release archive may hold only regular files and folders.
cp -L "${programs[@]}" "$bundle/Contents/MacOS/"
# The runtime libraries the programs load from their own folder.
for library in "$build"/app/*.so "$build"/app/*.so.*; do
  [[ -e "$library" ]] && cp -L "$library" "$bundle/Contents/MacOS/"
done
cat >"$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>ing.kelvanto.app</string>
  <key>CFBundleName</key>
  <string>Kelvanto</string>
  <key>CFBundleExecutable</key>
  <string>kelvanto</string>
  <key>CFBundleShortVersionString</key>
  <string>$version</string>
</dict>
</plist>
PLIST
tar --owner=0 --group=0 --numeric-owner -C "$out" -czf "$out/Kelvanto-update.app.tar.gz" Kelvanto.app
echo "$bundle"
