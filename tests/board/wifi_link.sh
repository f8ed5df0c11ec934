#!/usr/bin/env bash
# The program built for Wi-Fi on the simulated board: the credential portal
# at start, which nobody uses, ends in bounded time (the key held at
# power-on skips it); then it joins, sets the time, connects and publishes
# valid documents over the "wifi" link; a wrong password takes the failure
# path and the board goes on; no secret appears in any file a run wrote.
set -euo pipefail
sim="$(dirname "$1")/board-sim-wifi"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
out="$work/out"; mkdir "$out"
cd "$root"

"$sim" --duration 4m --telemetry "$out/good.jsonl" --sd-image "$out/good.img" > "$out/good.log" 2> "$out/good.err"
for what in "WIFI  access point ZEL-1a:fe:35:98:d3:7b up" "Pres btn to skip" "Timed out" "WIFI  joined VelTor-Field-Net" "WIFI  time synchronised" "WIFI  MQTT connected" "run complete"; do
  grep -q "$what" "$out/good.log" || { echo "missing: $what"; exit 1; }
done
grep -q 'TO SERVER' "$out/good.log"
python3 - "$out/good.jsonl" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) >= 2, f"only {len(lines)} messages"
for line in lines:
    m = json.loads(line)
    assert m["link"] == "wifi", m["link"]
    assert m["topic"] == "veltor/866834041644845/data", m["topic"]
    assert m["qos"] == 1 and m["retain"] is False
    doc = json.loads(m["payload"])
    assert doc["Device-ID"] == "866834041644845"
    assert "VBAT" in doc["Parameters"]
PY

# The key held through power-on: no access point, the join at once.
mkdir "$work/in"
cat > "$work/in/key.json" <<'JSON'
{ "supply": { "key_presses": [ { "at": "0s", "for": "20s" } ] },
  "wifi": { "networks": [ { "ssid": "VelTor-Field-Net", "password": "kep71948", "signal": -55 } ] } }
JSON
"$sim" --scenario "$work/in/key.json" --duration 90s --telemetry "$out/key.jsonl" > "$out/key.log" 2> "$out/key.err"
if grep -q "access point" "$out/key.log"; then echo "the portal ran with the key held"; exit 1; fi
grep -q "WIFI  joined VelTor-Field-Net" "$out/key.log"
[ -s "$out/key.jsonl" ]

# A wrong password: no join, nothing published, the cycles go on.
cat > "$work/in/wrong.json" <<'JSON'
{ "wifi": { "networks": [ { "ssid": "VelTor-Field-Net", "password": "not-the-one" } ] } }
JSON
"$sim" --scenario "$work/in/wrong.json" --cycles 3 --telemetry "$out/wrong.jsonl" > "$out/wrong.log" 2> "$out/wrong.err"
grep -q "WIFI  join refused by VelTor-Field-Net: wrong password" "$out/wrong.log"
grep -q "run complete" "$out/wrong.log"
if grep -q "MQTT connected\|WIFI  publish" "$out/wrong.log"; then echo "published without a network"; exit 1; fi
if grep -q "Wi-Fi Connected" "$out/wrong.log"; then echo "the LCD claims a connection"; exit 1; fi
[ ! -s "$out/wrong.jsonl" ]

# The secrets of the build's settings, searched in every byte written.
secret() { sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" firmware/board/settings.h; }
for name in SETTING_WIFI_PASSWORD SETTING_WIFI_MQTT_PASSWORD; do
  value=$(secret "$name")
  [ -n "$value" ] || { echo "no default for $name"; exit 1; }
  if grep -rlaF -- "$value" "$out"; then echo "$name appears in the output above"; exit 1; fi
done
echo "ok: $(wc -l < "$out/good.jsonl") messages over Wi-Fi"
