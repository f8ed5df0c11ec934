#!/usr/bin/env bash
# Runs a browser test (the script named first, in this folder, with the
# arguments after it) when what it needs is installed; without it (a plain
# host build before scripts/deps) the test is skipped, saying what is
# missing and the command that installs it.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
missing=()
command -v node > /dev/null || missing+=("node")
[ -x /usr/bin/chromium ] || missing+=("/usr/bin/chromium")
[ -d "$here/node_modules/playwright-core" ] || missing+=("the driver playwright-core in tests/browser/node_modules")
if ((${#missing[@]})); then
  printf 'browser test skipped: missing %s; run scripts/deps to install them\n' "$(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')"
  exit 77
fi
test="$1"; shift
exec node "$here/$test" "$@"
