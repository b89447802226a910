#!/usr/bin/env bash
# Installs the pinned npm packages into a cache outside the work tree and links each folder's node_modules
# to them. Idempotent and quiet. With --offline only the download cache is used; with --tests (or
# KELVANTO_NPM_TESTS=1) the packages only the tests use come too: the front end's test runners, the
# protocol client the agent-access server's test uses, the agent tools the connection tests ask.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVANTO_CACHE:-$HOME/.cache/kelvanto}
offline=()
tests=${KELVANTO_NPM_TESTS:-}
for arg in "$@"; do
  case $arg in
    --offline) offline=(--offline) ;;
    --tests) tests=1 ;;
  esac
done

# fetch <name> <folder> [npm ci option…]: the packages of <folder>/package-lock.json, linked as
# <folder>/node_modules.
fetch() {
  local name=$1 folder=$root/$2
  local extra=("${@:3}")
  local hash dir tmp
  hash=$(sha256sum "$folder/package-lock.json" | cut -c1-16)
  dir="$cache/npm/$name-$hash"
  if [[ ! -f "$dir/.complete" ]]; then
    if ! command -v npm >/dev/null; then
      echo "fetch-npm: npm is missing; run scripts/install-deps.sh" >&2
      exit 1
    fi
    mkdir -p "$cache/npm"
    tmp=$(mktemp -d "$cache/npm/.$name-XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    cp "$folder/package.json" "$folder/package-lock.json" "$tmp/"
    if ! (cd "$tmp" && npm ci --cache "$cache/npm/downloads" --prefer-offline "${offline[@]}" "${extra[@]}" \
      --no-audit --no-fund --loglevel=error >/dev/null); then
      rm -rf "$tmp"
      return 1
    fi
    touch "$tmp/.complete"
    # A concurrent run may have finished first; its copy is as good as ours.
    mv -T "$tmp" "$dir" 2>/dev/null || true
    rm -rf "$tmp"
    trap - EXIT
  fi
  ln -sfn "$dir/node_modules" "$folder/node_modules"
}

# The folders are fetched side by side (npm's download cache takes concurrent writers); the first
# failure ends the script once all have finished.
pids=()
# The front end's build takes its dependencies alone; its test runners (devDependencies) come with the
# tests. A full install already there serves the build as well.
if [[ -n $tests || -f "$cache/npm/ui-$(sha256sum "$root/ui/package-lock.json" | cut -c1-16)/.complete" ]]; then
  fetch ui ui &
else
  fetch ui-app ui --omit=dev &
fi
pids+=($!)
# The inference runtime and the speaker-embedding library, loaded at run time, and the runtime's C API headers.
fetch onnx-runtime platform/onnx-runtime &
pids+=($!)
# The whisper.cpp sources the transcriber builds; the package's own install scripts never run.
fetch whisper-source transcriber/whisper-source --ignore-scripts &
pids+=($!)

# Test-only packages.
if [[ -n $tests ]]; then
  # The agent-access server's test with the official protocol client.
  { fetch mcp-sdk mcp/tests/sdk || echo "fetch-npm: the protocol client for mcp/tests/sdk could not be installed" >&2; } &
  pids+=($!)
  # The agent tools (Claude Code, the Codex CLI) whose own commands the connection tests ask; the program
  # never needs them. Their install step only copies the platform's binary out of its package.
  { fetch agent-tools app/tests/agent_connect/real-tools ||
    echo "fetch-npm: the agent tools for app/tests/agent_connect/real-tools could not be installed" >&2; } &
  pids+=($!)
fi

failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
