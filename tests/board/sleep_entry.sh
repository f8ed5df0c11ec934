#!/usr/bin/env bash
# The mains returning, or the key pressed, in the last moments before STOP
# mode: between the power check that decided to sleep and the processor's
# wait. A reference run finds when the board enters STOP after an outage;
# further runs bring the mains back a little before that moment, and the
# board must not sleep with the mains present (it cancels the sleep or wakes
# at once), and its cycles and documents go on; a key pressed then gets its
# cycle. In the reference sleep every load is off, the Wi-Fi module with
# them.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"

outage() {  # $1: outage length in seconds
  printf '{"supply":{"mains_outages":[{"at":"90s","for":"%ss"}]}}\n' "$1" > "$work/s.json"
}
outage 1800
"$sim" --scenario "$work/s.json" --duration 100s --quiet-sources none > "$work/ref.log"
stop=$(python3 - "$work/ref.log" <<'PY'
import sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
stamp = lambda l: float(l[1:13])
stops = [l for l in log if " SLEEP STOP mode" in l]
assert stops, "the reference run never slept"
t = stamp(stops[0])
# What the indicators show for the sleep (reported within a few ms of it).
power = [l for l in log if " POWER " in l and t - 0.01 <= stamp(l) <= t + 0.01]
assert power and power[-1].rstrip().endswith("wifi=off"), f"loads in the sleep: {power}"
print(f"{t:.6f}")
PY
)

for before in 0.030 0.001 0.000002; do
  back=$(python3 -c "print(f'{$stop - 90 - $before:.6f}')")
  outage "$back"
  "$sim" --scenario "$work/s.json" --duration 160s --quiet-sources none > "$work/run.log"
  python3 - "$work/run.log" "$stop" "$before" <<'PY'
import sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
stop, before = float(sys.argv[2]), sys.argv[3]
stamp = lambda l: float(l[1:13])
back = [stamp(l) for l in log if " MAINS back" in l]
assert back, "the mains never came back"
back = back[0]
asleep = [l for l in log if " SLEEP STOP mode" in l and stamp(l) >= back - 1e-6]
woken = [l for l in log if " SLEEP woken" in l]
# A sleep entered with the mains back must end at once.
for s in asleep:
    t = stamp(s)
    ends = [stamp(w) for w in woken if stamp(w) >= t]
    assert ends and ends[0] - t < 0.001, f"mains back {before} s before STOP: asleep from {t} with the mains present"
docs = [l for l in log if " MODEM publish " in l and stamp(l) > back]
assert len(docs) >= 5, f"mains back {before} s before STOP: only {len(docs)} documents after it"
PY
done
# The key pressed in the same moment: its cycle runs, then the board sleeps
# again (the mains stays away).
at=$(python3 -c "print(f'{$stop - 0.001:.6f}')")
printf '{"supply":{"mains_outages":[{"at":"90s","for":"1800s"}],"key_presses":[{"at":"%ss","for":"300ms"}]}}\n' "$at" > "$work/s.json"
"$sim" --scenario "$work/s.json" --duration 160s --quiet-sources none > "$work/key.log"
python3 - "$work/key.log" "$at" <<'PY'
import sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
pressed = float(sys.argv[2])
stamp = lambda l: float(l[1:13])
docs = [stamp(l) for l in log if " MODEM publish " in l and stamp(l) > pressed]
assert docs, "key pressed just before STOP: no cycle ran for it"
assert any(" SLEEP STOP mode" in l and stamp(l) > docs[0] for l in log), "no sleep after the key's cycle"
PY
echo "board.sleep_entry OK (STOP at ${stop} s in the reference run)"
