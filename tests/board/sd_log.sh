#!/usr/bin/env bash
# A run leaves a card image that fsck.fat finds clean and whose TData.csv
# holds the header and one record per cycle carrying what the sensors saw
# and what was published.
set -euo pipefail
sim="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cycles=4
# Every reading changes over the run and differs from every other column,
# so a swapped column, a stale or wrong value or a lost record shows.
cat > "$work/world.json" <<'JSON'
{
  "supply": { "battery_volts": 7.4 },
  "modem": { "imei": "866834041644845", "network_time": "2024-11-05 08:15:30",
             "gnss": { "fix_after": "20s", "latitude": 48.7654321, "longitude": 9.1827364 } },
  "bme680": { "values": [ { "at": "0s", "temperature_c": 18.0, "humidity_pct": 60.0, "pressure_pa": 99000 },
                          { "at": "90s", "temperature_c": 27.0, "humidity_pct": 33.0, "pressure_pa": 102000 } ] },
  "mlx90632": { "values": [ { "at": "0s", "object_c": 41.0, "ambient_c": 28.0 },
                            { "at": "90s", "object_c": 32.0, "ambient_c": 31.0 } ] },
  "ds18b20": { "temperature": [ { "at": "0s", "c": 5.0 }, { "at": "90s", "c": 14.0 } ] },
  "vl53l0x": { "mm": 733 },
  "veml6030": { "lux": 150, "white_ratio": 1.7 }
}
JSON
"$sim" --scenario "$work/world.json" --sd-image "$work/card.img" --cycles "$cycles" --telemetry "$work/t.jsonl" \
  >"$work/log.txt"
fsck.fat -n "$work/card.img" >"$work/fsck.txt" || { cat "$work/fsck.txt"; echo "fsck.fat found faults"; exit 1; }
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 "$(dirname "$0")/csv_check.py" "$work/TData.csv" "$work/world.json" "$work/t.jsonl" "$cycles"
# A second run on the same card starts a fresh log.
"$sim" --sd-image "$work/card.img" --cycles 1 >/dev/null
fsck.fat -n "$work/card.img" >/dev/null
n=$(MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv - | grep -c $'\r$')
[ "$n" -le 3 ] || { echo "log not recreated: $n lines"; exit 1; }
echo "board.sd_log OK"
