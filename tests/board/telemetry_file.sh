#!/usr/bin/env bash
# --telemetry writes one JSON object per published message; each payload is
# a JSON document published on the board's topic, identifiers counting from 1.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
"$sim" --cycles 3 --telemetry "$work/t.jsonl" > "$work/run.log"
python3 - "$work/t.jsonl" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) >= 3, f"{len(lines)} messages"
last_t = 0.0
for n, line in enumerate(lines):
    m = json.loads(line)
    assert list(m) == ["t", "link", "topic", "qos", "retain", "payload"], list(m)
    assert m["link"] == "lte" and m["qos"] == 1 and m["retain"] is False, m
    assert m["topic"].startswith("veltor/") and m["topic"].endswith("/data") and len(m["topic"]) == 27, m["topic"]
    assert m["t"] > last_t, "times must increase"
    last_t = m["t"]
    doc = json.loads(m["payload"])
    assert list(doc) == ["Device-ID", "CapturedTime", "Parameters"], list(doc)
    assert m["topic"] == "veltor/" + doc["Device-ID"] + "/data"
    assert "VBAT" in doc["Parameters"]
PY
# An unwritable telemetry path is a clear, non-zero failure.
if "$sim" --cycles 1 --telemetry "$work/no/such/dir/t.jsonl" > /dev/null 2> "$work/err"; then
  echo "an unwritable telemetry file must fail"; exit 1
fi
grep -q "cannot write" "$work/err"
