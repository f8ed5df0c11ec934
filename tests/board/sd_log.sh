#!/usr/bin/env bash
# A default-scenario run leaves a card image that fsck.fat finds clean and
# whose TData.csv holds the header and one fixed-width record per cycle.
set -euo pipefail
sim="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cycles=3
"$sim" --sd-image "$work/card.img" --cycles "$cycles" >"$work/log.txt"
fsck.fat -n "$work/card.img" >"$work/fsck.txt" || { cat "$work/fsck.txt"; echo "fsck.fat found faults"; exit 1; }
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 - "$work/TData.csv" "$cycles" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
cycles = int(sys.argv[2])
header = b"IMEI,DATE,TIME,VBAT,LAT,LONG,BME-T,BME-H,BME-P,MLX-T,MLX-O,TOF,DS18B20,ALS,WHITE,\r\n"
assert data.startswith(header), data[:100]
lines = data[len(header):].split(b"\r\n")
assert lines[-1] == b"", "file does not end with a whole record"
records = [l + b"\r\n" for l in lines[:-1]]
# A run stops early in the cycle after the last one asked for.
assert len(records) in (cycles, cycles + 1), f"{len(records)} records for {cycles} cycles"
for r in records:
    assert len(r) in (93, 114), f"record of {len(r)} bytes: {r!r}"
    fields = r[:-2].split(b",")
    assert fields[0] == b"866834041644845", f"IMEI {fields[0]!r}"
    assert len(fields) == (15 if len(r) == 114 else 14), fields
print(f"TData.csv: header and {len(records)} records OK")
PY
# A second run on the same card starts a fresh log.
"$sim" --sd-image "$work/card.img" --cycles 1 >/dev/null
fsck.fat -n "$work/card.img" >/dev/null
n=$(MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv - | grep -c $'\r$')
[ "$n" -le 3 ] || { echo "log not recreated: $n lines"; exit 1; }
echo "board.sd_log OK"
