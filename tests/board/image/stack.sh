#!/usr/bin/env bash
# The chip image's stack as measured on the emulated core (RAM painted at
# reset, over the mains-outage scenario: start-up, cycles with card writes
# and publishes, STOP mode, wake-ups by the alarm and the keys) stays below
# the build's worst-case figure, which stays below the stack the linker
# script reserves; the measured heap stays inside the heap reservation.
# Usage: stack.sh BOARD_SIM SOURCE_DIR CHIP_IMAGE FLASH_BUDGET RAM_BUDGET HEAP_PEAK
# Skipped (77) without the chip image (`cmake --build --preset target`).
set -euo pipefail
sim="$1"; root="$2"; image="$3"; flash_budget="$4"; ram_budget="$5"; heap_peak="$6"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
python3 "$root/target/image_report.py" --elf "$image" --nm arm-none-eabi-nm \
  --callgraph-dir "$(dirname "$image")" --linker-script "$root/target/stm32f070rb.ld" \
  --flash-budget "$flash_budget" --ram-budget "$ram_budget" --heap-peak "$heap_peak" > "$work/report.txt"
"$sim" --image "$image" --scenario "$root/scenarios/mains_outage.json" > "$work/run.log"
grep -q "run complete" "$work/run.log"
python3 - "$work/report.txt" "$work/run.log" <<'PY'
import re, sys
report, log = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
def number(pattern, text):
    m = re.search(pattern, text, re.M)
    assert m, f"no {pattern!r} in:\n{text}"
    return int(m.group(1))
worst = number(r"^stack: (\d+) bytes worst case", report)
reserved = number(r"^reserved by the linker script: stack (\d+)", report)
heap_reserved = number(r"^reserved by the linker script: stack \d+, heap (\d+)", report)
measured = number(r"chip image: stack high-water (\d+) bytes", log)
heap = number(r"chip image: stack high-water \d+ bytes, heap (\d+) bytes", log)
print(f"stack: measured {measured} < worst case {worst} < reserved {reserved} bytes; "
      f"heap: measured {heap} <= reserved {heap_reserved} bytes")
assert 0 < measured < worst < reserved, (measured, worst, reserved)
assert 0 < heap <= heap_reserved, (heap, heap_reserved)
PY
