#!/usr/bin/env bash
# Modem replies up to 2 s late: the start dialogue may miss the IMEI, and the
# cycles then ask for it again. Every seed publishes within ten minutes, only
# ever on the modem's own topic, and the card's records keep one width.
set -euo pipefail
sim="$1"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
echo '{ "modem": { "reply_jitter": "2s" } }' > "$work/late.json"
for seed in 1 2 3 4 5; do
  "$sim" --scenario "$work/late.json" --seed "$seed" --duration 10m --telemetry "$work/$seed.jsonl" \
    --sd-image "$work/$seed.img" > "$work/$seed.log"
  mcopy -i "$work/$seed.img" ::TData.csv "$work/$seed.csv"
  python3 - "$seed" "$work/$seed.jsonl" "$work/$seed.csv" <<'PY'
import json, sys
seed, telemetry, csv = sys.argv[1:]
topics = [json.loads(l)["topic"] for l in open(telemetry, encoding="utf-8")]
assert topics, f"seed {seed}: nothing published in 10 minutes"
assert set(topics) == {"veltor/866834041644845/data"}, f"seed {seed}: {set(topics)}"
records = open(csv, "rb").read().split(b"\r\n")[1:-1]
assert len({len(r) for r in records}) == 1, f"seed {seed}: records of widths {sorted({len(r) for r in records})}"
PY
done
echo "board.late_identity OK"
