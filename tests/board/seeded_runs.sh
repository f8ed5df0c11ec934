#!/usr/bin/env bash
# The seed drives every random choice a scenario asks for and nothing else:
# two runs with the same seed write the same log, event log, telemetry file,
# serial transcript and card image byte for byte; two seeds move each kind
# of randomness (mains outages, key presses, modem reply jitter, sensor
# noise) where the scenario asks for it; a scenario without random fields
# runs the same whatever the seed. Out-of-range random fields are refused.
set -euo pipefail
sim="$1"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cat > "$work/outages.json" <<'JSON'
{ "supply": { "random_mains_outages": { "mean_interval": "90s", "shortest": "20s", "longest": "60s" } } }
JSON
cat > "$work/presses.json" <<'JSON'
{ "supply": { "random_key_presses": { "mean_interval": "60s", "for": "300ms" } } }
JSON
cat > "$work/jitter.json" <<'JSON'
{ "modem": { "reply_jitter": "40ms" } }
JSON
cat > "$work/noise.json" <<'JSON'
{ "bme680": { "noise": { "temperature_c": 0.2, "humidity_pct": 1, "pressure_pa": 20 } },
  "mlx90632": { "noise": { "object_c": 0.2, "ambient_c": 0.2 } },
  "ds18b20": { "noise": { "c": 0.3 } },
  "veml6030": { "noise": { "lux": 10 } },
  "vl53l0x": { "noise": { "mm": 5 } },
  "adxl375": { "noise": { "g": 0.5 } },
  "adxl345": { "noise": { "g": 0.05 } } }
JSON
echo '{}' > "$work/none.json"
python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
every = {}
for name in ("outages", "presses", "jitter", "noise"):
    for section, fields in json.load(open(f"{w}/{name}.json")).items():
        every.setdefault(section, {}).update(fields)
json.dump(every, open(f"{w}/every.json", "w"))
PY

# run NAME SCENARIO SEED: a 4-minute run leaving NAME.{log,events,jsonl,uart,img}.
run() {
  "$sim" --scenario "$work/$2.json" --seed "$3" --duration 4m --sd-image "$work/$1.img" \
    --telemetry "$work/$1.jsonl" --events "$work/$1.events" --uart-log "$work/$1.uart" > "$work/$1.log"
  grep -q "run complete" "$work/$1.log" || { echo "$1: run not complete"; tail -3 "$work/$1.log"; exit 1; }
  fsck.fat -n "$work/$1.img" > /dev/null || { echo "$1: fsck.fat found faults"; exit 1; }
}
# Everything a run writes but the line naming the seed.
same() {
  for ext in jsonl uart img; do
    cmp -s "$work/$1.$ext" "$work/$2.$ext" || { echo "$1 and $2: the .$ext files differ"; return 1; }
  done
  for ext in log events; do
    cmp -s <(grep -v ', seed [0-9]*' "$work/$1.$ext") <(grep -v ', seed [0-9]*' "$work/$2.$ext") ||
      { echo "$1 and $2: the .$ext files differ"; return 1; }
  done
}

run every_a every 11
run every_b every 11
same every_a every_b
cmp "$work/every_a.log" "$work/every_b.log"
cmp "$work/every_a.events" "$work/every_b.events"

# Without random fields the seed changes nothing.
run none_a none 11
run none_b none 12
same none_a none_b

for kind in outages presses jitter noise; do
  run "${kind}_a" "$kind" 11
  run "${kind}_b" "$kind" 12
  if same "${kind}_a" "${kind}_b" > /dev/null; then echo "$kind: seeds 11 and 12 ran the same"; exit 1; fi
done
python3 - "$work" <<'PY'
import json, re, sys
w = sys.argv[1]
def lines(name, ext):
    return open(f"{w}/{name}.{ext}", encoding="utf-8").read().splitlines()
def times(name, pattern):
    return [l[1:13] for l in lines(name, "log") if re.search(pattern, l)]
def params(name):
    return [json.loads(json.loads(l)["payload"])["Parameters"] for l in lines(name, "jsonl")]

# Outages and presses at times of their own per seed, none without.
for kind, pattern in (("outages", r" MAINS +lost$"), ("presses", r" KEY +user key \(PC13\) pressed$")):
    a, b = times(f"{kind}_a", pattern), times(f"{kind}_b", pattern)
    assert a and b and a != b, (kind, a, b)
    assert not times("none_a", pattern), kind
# Jitter moves the modem's replies on the line.
a, b, none = (lines(n, "uart") for n in ("jitter_a", "jitter_b", "none_a"))
assert a != b and a != none
# Noise: the readings move from cycle to cycle and between seeds; without
# it every cycle reads the same.
for name in ("noise_a", "noise_b", "none_a"):
    assert len(params(name)) >= 3, name
keys = [k for k in params("none_a")[0] if k not in ("VBAT",) and not k.startswith(("LAT", "LONG"))]
steady = {k for k in keys if len({json.dumps(p.get(k)) for p in params("none_a")}) == 1}
for name in ("noise_a", "noise_b"):
    moving = {k for k in steady if len({json.dumps(p.get(k)) for p in params(name)}) > 1}
    assert len(moving) >= 5, (name, sorted(moving), sorted(steady))
assert params("noise_a") != params("noise_b")
print("seeded runs OK:", {k: len(params(f"{k}_a")) for k in ("none", "noise")})
PY

# The Wi-Fi module's reply jitter, on the program built for Wi-Fi.
wifi_sim="$(dirname "$sim")/board-sim-wifi"
# (A section given replaces the default one: the network is listed again.)
cat > "$work/wifi.json" <<'JSON'
{ "wifi": { "reply_jitter": "40ms",
            "networks": [ { "ssid": "VelTor-Field-Net", "password": "kep71948", "signal": -55 } ] } }
JSON
for seed in 11 12; do
  "$wifi_sim" --scenario "$work/wifi.json" --seed "$seed" --duration 4m --uart-log "$work/wifi_$seed.uart" \
    --telemetry "$work/wifi_$seed.jsonl" > "$work/wifi_$seed.log"
  grep -q "run complete" "$work/wifi_$seed.log"
  grep -q '"link":"wifi"' "$work/wifi_$seed.jsonl"
done
if cmp -s "$work/wifi_11.uart" "$work/wifi_12.uart"; then echo "wifi: seeds 11 and 12 ran the same"; exit 1; fi

# Out-of-range random fields: refused with one line, exit 2.
refused() {
  echo "$1" > "$work/bad.json"
  set +e; "$sim" --scenario "$work/bad.json" --duration 1s > /dev/null 2> "$work/err"; code=$?; set -e
  [ "$code" -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && grep -q "$2" "$work/err" ||
    { echo "not refused as expected ($code): $1"; cat "$work/err"; exit 1; }
}
refused '{ "supply": { "random_mains_outages": { "mean_interval": "500ms", "shortest": "1m", "longest": "2m" } } }' "at least 1s"
refused '{ "supply": { "random_mains_outages": { "mean_interval": "1h", "shortest": "2m", "longest": "1m" } } }' "longest"
refused '{ "supply": { "random_mains_outages": { "mean_interval": "1h", "shortest": "1m" } } }' "longest"
refused '{ "supply": { "random_key_presses": { "mean_interval": "1h", "for": "0s" } } }' "for"
refused '{ "modem": { "reply_jitter": "11s" } }' "reply_jitter"
refused '{ "wifi": { "reply_jitter": "-1ms" } }' "reply_jitter"
refused '{ "bme680": { "noise": { "temperature_c": 11 } } }' "temperature_c"
refused '{ "ds18b20": { "noise": { "celsius": 1 } } }' "celsius"
refused '{ "vl53l0x": { "noise": { "mm": -1 } } }' "mm"
refused '{ "adxl345": { "noise": { "g": 101 } } }' "adxl345/noise"
echo "board.seeded_runs OK"
