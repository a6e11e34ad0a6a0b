#!/usr/bin/env bash
# Installs the end-to-end tests' MCP clients and, on x86-64 Linux, the Node 22 that runs them
# (the v2 client and the Inspector need Node 22; Debian's is older), all pinned by
# package-lock.json. Installs again only when the lock file is newer than what is installed;
# prints nothing on success.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
installed="$here/node_modules/.package-lock.json"
if [[ ! -f $installed || $here/package-lock.json -nt $installed ]]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
