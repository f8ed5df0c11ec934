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
{"ds18b20": {"temperature": [{"at": "0s", "c": -7.3}, {"at": "69s", "c": -7.3}, {"at": "70s", "c": 31.8}]}}
JSON
"$sim" --scenario "$work/probe.json" --sd-image "$work/card.img" --telemetry "$work/t.jsonl" --duration 100s \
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
# The run may end between a cycle's publish and its record.
assert len(csv) >= 4 and len(published) - len(csv) in (0, 1), (csv, published)
# 12 bits: within one step of 0.0625 C (the CSV rounds to 0.01). Each
# cycle's record and document carry the same reading.
near = lambda got, want: abs(got - want) <= 0.0625
assert near(csv[0], -7.3) and near(published[0], -7.3), (csv, published)
for c, p in zip(csv, published):
    assert abs(c - p) <= 0.006, (csv, published)
    assert near(c, -7.3) or near(c, 31.8), (csv, published)
# The step at 70 s is seen by the last cycle and by every one after the first that sees it.
assert near(csv[-1], 31.8), csv
first_warm = next(i for i, c in enumerate(csv) if near(c, 31.8))
assert all(near(c, 31.8) for c in csv[first_warm:]), csv
assert 85.0 not in csv + published, (csv, published)
PY
