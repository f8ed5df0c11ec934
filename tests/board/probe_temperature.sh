#!/usr/bin/env bash
# The probe's temperature from the scenario reaches the CSV log and the
# telemetry of the first cycle after power-up, never as the probe's power-on
# 85 C, and follows a change of temperature in later cycles.
set -euo pipefail
sim="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cat > "$work/probe.json" <<'JSON'
{"ds18b20": {"temperature": [{"at": "0s", "c": -7.3}, {"at": "41s", "c": -7.3}, {"at": "42s", "c": 31.8}]}}
JSON
"$sim" --scenario "$work/probe.json" --sd-image "$work/card.img" --telemetry "$work/t.jsonl" --cycles 3 \
  > "$work/log.txt"
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 - "$work/TData.csv" "$work/t.jsonl" <<'PY'
import json, sys
rows = open(sys.argv[1], encoding="ascii", newline="").read().split("\r\n")
header = rows[0].split(",")
column = header.index("DS18B20")
csv = [float(r.split(",")[column]) for r in rows[1:] if r]
published = [json.loads(json.loads(l)["payload"])["Parameters"]["DS18B20"]
             for l in open(sys.argv[2], encoding="utf-8")]
assert len(csv) >= 3 and len(published) >= 3, (csv, published)
# 12 bits: within one step of 0.0625 C (the CSV rounds to 0.01).
for got in (csv[0], published[0]):
    assert abs(got - -7.3) <= 0.0625, got
assert abs(csv[1] - -7.3) <= 0.0625 and abs(published[1] - -7.3) <= 0.0625, (csv, published)
# The third cycle reads after the step at 42 s.
assert abs(csv[2] - 31.8) <= 0.0625 and abs(published[2] - 31.8) <= 0.0625, (csv, published)
assert 85.0 not in csv + published, (csv, published)
PY
