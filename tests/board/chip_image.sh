#!/usr/bin/env bash
# The linked chip image, run on the emulated core, logs and publishes what
# the host build does for the same scenario: an fsck-clean card whose records
# and whose telemetry documents equal the host build's, times aside, over
# the same stretch of virtual time. The
# image comes from the target build (`cmake --build --preset target`); the
# test is skipped without it.
set -euo pipefail
sim="$1"
image="$2/build/target/firmware.elf"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
"$sim" --duration 66s --sd-image "$work/host.img" --telemetry "$work/host.jsonl" >"$work/host.log"
"$sim" --image "$image" --duration 66s --sd-image "$work/chip.img" --telemetry "$work/chip.jsonl" >"$work/chip.log"
grep -q "chip image: stack high-water" "$work/chip.log"
for side in host chip; do
  fsck.fat -n "$work/$side.img" >"$work/fsck.txt" || { cat "$work/fsck.txt"; echo "$side card: fsck.fat found faults"; exit 1; }
  MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/$side.img" ::TData.csv "$work/$side.csv"
done
python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
def rows(side):
    lines = open(f"{w}/{side}.csv", encoding="ascii", newline="").read().split("\r\n")
    header = lines[0].split(",")
    skip = {header.index(k) for k in ("DATE", "TIME")}
    return [[v for i, v in enumerate(l.split(",")) if i not in skip] for l in lines[1:] if l]
def docs(side):
    out = []
    for l in open(f"{w}/{side}.jsonl", encoding="utf-8"):
        m = json.loads(l)
        p = json.loads(m["payload"])
        p.pop("CapturedTime")
        out.append((m["topic"], p))
    return out
# The two cores take different times for the same work: compare the cycles both finished.
host, chip = rows("host"), rows("chip")
n = min(len(host), len(chip))
assert n >= 3 and host[:n] == chip[:n], (host, chip)
dh, dc = docs("host"), docs("chip")
m = min(len(dh), len(dc))
assert m >= 3 and dh[:m] == dc[:m], (dh, dc)
PY
echo "ok: the chip image's records and documents equal the host build's"
