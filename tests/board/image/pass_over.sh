#!/usr/bin/env bash
# Passing over idle loops on the emulated core changes nothing the board
# shows or stores: over a few virtual minutes of the default scenario, the
# event log, the card image and the telemetry file are byte for byte those
# of a run that executes every loop iteration (--no-pass-over).
# Usage: pass_over.sh BOARD_SIM SOURCE_DIR CHIP_IMAGE [DURATION]
# Skipped (77) without the chip image (`cmake --build --preset target`).
set -euo pipefail
sim="$1"; image="$3"; duration="${4:-3m}"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for mode in on off; do
  extra=(); [ "$mode" = off ] && extra=(--no-pass-over)
  "$sim" --image "$image" --duration "$duration" "${extra[@]}" --sd-image "$work/$mode.img" \
    --telemetry "$work/$mode.jsonl" --events "$work/$mode.events" >"$work/$mode.log"
done
grep -q "run complete" "$work/on.log"
[ -s "$work/on.jsonl" ] || { echo "nothing was published: the comparison shows nothing"; exit 1; }
for f in log events img jsonl; do
  cmp "$work/on.$f" "$work/off.$f" || { diff <(cat "$work/on.$f") <(cat "$work/off.$f") | head -20; exit 1; }
done
echo "ok: $duration with and without the pass-over: log, events, card and telemetry identical"
