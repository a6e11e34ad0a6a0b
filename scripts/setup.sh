#!/usr/bin/env bash
# Installs what the build and tests need from Debian's packages; does nothing slow when all is there.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    nlohmann-json3-dev libcli11-dev libfmt-dev libstb-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64-posix wine wine64
    clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
    nodejs npm
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs and npm may come from outside Debian's packages; a working node is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    sudo=""
    [[ $(id -u) == 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The MCP end-to-end tests' client, pinned by its lock file; installed again only when the lock
# file is newer than what is installed.
root="$(cd "$(dirname "$0")/.." && pwd)"
if command -v npm >/dev/null && [[ -f $root/tests/mcp/package-lock.json ]]; then
    installed="$root/tests/mcp/node_modules/.package-lock.json"
    if [[ ! -f $installed || $root/tests/mcp/package-lock.json -nt $installed ]]; then
        echo "setup: installing the MCP client for the end-to-end tests" >&2
        (cd "$root/tests/mcp" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
fi
