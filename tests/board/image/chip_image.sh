#!/usr/bin/env bash
# The linked chip image, run on the emulated core for three cycles, gives
# what the host build gives for the same scenario: an fsck-clean card whose
# TData.csv records and whose telemetry documents equal the host build's
# field for field, times aside.
# Usage: chip_image.sh BOARD_SIM SOURCE_DIR CHIP_IMAGE
# Skipped (77) without the chip image (`cmake --build --preset target`).
set -euo pipefail
sim="$1"; image="$3"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
# Three cycles (about 61 s of virtual time), as --cycles 3 runs them, but
# bounded at 90 s: an image that never finishes them (say, with its start-up
# code broken) fails here instead of running a day of virtual time.
echo '{"run": {"cycles": 3, "duration": "90s"}}' >"$work/run.json"
"$sim" --scenario "$work/run.json" --sd-image "$work/host.img" --telemetry "$work/host.jsonl" >"$work/host.log"
"$sim" --image "$image" --scenario "$work/run.json" --sd-image "$work/chip.img" --telemetry "$work/chip.jsonl" \
  >"$work/chip.log"
grep -q "chip image: stack high-water" "$work/chip.log"
for side in host chip; do
  fsck.fat -n "$work/$side.img" >"$work/fsck.txt" || { cat "$work/fsck.txt"; echo "$side card: fsck.fat found faults"; exit 1; }
  MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/$side.img" ::TData.csv "$work/$side.csv"
done
python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
def records(side):
    data = open(f"{w}/{side}.csv", "rb").read().decode("ascii")
    header, *lines = data.split("\r\n")
    assert lines and lines[-1] == "", f"{side}: TData.csv does not end with a whole record"
    names = header.split(",")
    return header, [{k: v for k, v in zip(names, l.split(",")) if k not in ("DATE", "TIME")} for l in lines[:-1]]
def documents(side):
    out = []
    for l in open(f"{w}/{side}.jsonl", encoding="utf-8"):
        m = json.loads(l)
        m.pop("t")
        m["payload"] = json.loads(m["payload"])
        m["payload"].pop("CapturedTime")
        out.append(m)
    return out
(hh, host), (ch, chip) = records("host"), records("chip")
assert hh == ch, (hh, ch)
assert len(host) >= 3 and host == chip, (host, chip)
dh, dc = documents("host"), documents("chip")
assert len(dh) >= 3 and dh == dc, (dh, dc)
print(f"{len(chip)} records and {len(dc)} documents equal")
PY
echo "ok: the chip image's records and documents equal the host build's"
