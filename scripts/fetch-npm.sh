#!/usr/bin/env bash
# Installs the front end's pinned npm packages into a cache outside the work tree and links ui/node_modules
# to them. Idempotent and quiet. With --offline only the download cache is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVANTO_CACHE:-$HOME/.cache/kelvanto}
offline=()
[[ ${1:-} == --offline ]] && offline=(--offline)

hash=$(sha256sum "$root/ui/package-lock.json" | cut -c1-16)
dir="$cache/npm/ui-$hash"
if [[ ! -f "$dir/.complete" ]]; then
  if ! command -v npm >/dev/null; then
    echo "fetch-npm: npm is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
  mkdir -p "$cache/npm"
  tmp=$(mktemp -d "$cache/npm/.ui-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  cp "$root/ui/package.json" "$root/ui/package-lock.json" "$tmp/"
  (cd "$tmp" && npm ci --cache "$cache/npm/downloads" --prefer-offline "${offline[@]}" \
    --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$tmp/.complete"
  # A concurrent run may have finished first; its copy is as good as ours.
  mv -T "$tmp" "$dir" 2>/dev/null || true
fi
ln -sfn "$dir/node_modules" "$root/ui/node_modules"
