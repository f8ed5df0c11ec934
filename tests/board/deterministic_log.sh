#!/usr/bin/env bash
# The default scenario runs to its limit, exits 0, and two runs print the
# same log.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
"$sim" --duration 30s > "$work/a.log"
"$sim" --duration 30s > "$work/b.log"
grep -q "run complete" "$work/a.log"
cmp "$work/a.log" "$work/b.log"
# A missing scenario file is a clear, non-zero failure.
if "$sim" --scenario "$work/missing.json" --duration 1s 2> "$work/err"; then
  echo "a missing scenario must fail"; exit 1
fi
grep -q "bad scenario" "$work/err"
# Bad values are named, never half-parsed.
if "$sim" --duration '1s"}' 2> "$work/err"; then
  echo "a bad duration must fail"; exit 1
fi
grep -q -- "--duration" "$work/err"
echo '{"run": {"cycles": "three"}}' > "$work/bad.json"
if "$sim" --scenario "$work/bad.json" 2> "$work/err"; then
  echo "a mistyped scenario field must fail"; exit 1
fi
grep -q "bad scenario" "$work/err"
