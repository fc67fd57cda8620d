#!/usr/bin/env bash
# The page's npm packages (Vite, TypeScript, Preact, Vitest, the Inter font) exactly as
# ui/package-lock.json pins them. Safe to run again: skipped while node_modules matches the lock.
# No install script of a package is run (esbuild works without its check script).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ui="$root/ui"
want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
stamp="$ui/node_modules/.dravik-lock"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
(cd "$ui" && npm ci --ignore-scripts --no-audit --no-fund)
echo "$want" > "$stamp"
echo "setup: page packages in ui/node_modules"
