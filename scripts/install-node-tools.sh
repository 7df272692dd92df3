#!/usr/bin/env bash
# Installs the project's kept JavaScript tools into tools/node/node_modules from the locked
# versions of tools/node/package-lock.json: the OpenAPI linter of the contract test
# (@redocly/cli) and the static files of the console's reference view (swagger-ui-dist).
# Nothing is fetched at run time; install scripts of the packages are not run.
# Idempotent: does nothing while node_modules matches the lock file.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tools="$here/tools/node"
stamp="$tools/node_modules/.package-lock.json"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-node-tools: npm is not on PATH; the API contract test's linter and the" \
       "console's reference view need Node.js 20 or later with npm" >&2
  exit 1
fi
if [ -f "$stamp" ] && [ "$stamp" -nt "$tools/package-lock.json" ]; then
  exit 0
fi
npm ci --prefix "$tools" --ignore-scripts --no-audit --no-fund
