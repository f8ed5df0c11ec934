#!/usr/bin/env bash
# The default world: the start-up reports the I2C sensors with their waits,
# and their readings reach TData.csv and the published telemetry. A
# scenario file that leaves the sensors out lives in the same world.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
echo '{"run": {"cycles": 2}, "modem": {"rssi": 20}}' > "$work/partial.json"
for args in "--cycles 2" "--scenario $work/partial.json"; do
rm -f "$work/card.img"
# shellcheck disable=SC2086
"$sim" $args --sd-image "$work/card.img" --telemetry "$work/t.jsonl" > "$work/run.log"
MTOOLS_SKIP_CHECK=1 mcopy -o -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 - "$work/run.log" "$work/TData.csv" "$work/t.jsonl" <<'PY'
import json, re, sys
log, csv, tel = sys.argv[1:4]
screens = [(float(m.group(1)), m.group(2)) for m in
           (re.match(r'\[\s*([\d.]+)\] LCD\s+1:"[^"]*" 2:"([^"]*)"', l) for l in open(log)) if m]
def at(text):
    hits = [t for t, l2 in screens if l2.strip() == text]
    assert hits, f"no screen {text!r} in {screens}"
    return hits[0]
als, tof, modem = at("ALS Detected.."), at("TOF Detected.."), at("Starting Modem.")
before_tof = max(t for t, _ in screens if t < tof)
# 2000 ms after the message before it, then the distance sensor's 2000 ms
# boot wait and its bring-up; 2000 ms after its message the start goes on.
assert als < tof, (als, tof)
assert 4.0 <= tof - before_tof < 4.2, (before_tof, tof)
assert 2.0 <= modem - tof < 2.2, (tof, modem)
data = open(csv, 'rb').read().decode()
header, *records = [l for l in data.split("\r\n") if l]
names = header.split(",")[:-1]
for r in records:
    fields = r.split(",")
    cols = dict(zip(reversed(names), reversed(fields)))
    assert cols["TOF"] == " 412", cols
    assert cols["ALS"] == "5555" and cols["WHITE"] == "7222", cols
messages = [json.loads(json.loads(l)["payload"])["Parameters"] for l in open(tel)]
assert messages
for p in messages:
    assert (p["TOF"], p["ALS"], p["WHITE"]) == (412, 5555, 7222), p
print(f"board.i2c_sensors OK: {len(records)} records, {len(messages)} messages")
PY
done
