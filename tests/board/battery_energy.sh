#!/usr/bin/env bash
# The battery model as the firmware sees it, and the energy outputs of a run.
# A small pack on battery from 30 s, the key waking the board each minute:
# every VBAT the board publishes and logs on the card lies between the
# terminal voltages the battery's table gives at its cycle's wake-up and at
# its publish (the charge drawn by then from the --energy timeline, the sag
# under at most the run's largest load), within the converter's resolution,
# and falls from cycle to cycle. The timeline adds up to the summary's
# charge per part; the report page is one self-contained file; the week on
# battery runs to its brown-out and says the day and hour.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
cat > "$work/drain.json" <<'JSON'
{
  "run": {"duration": "570s"},
  "supply": {"battery_volts": 8.4, "mains_outages": [{"at": "30s", "for": "1h"}],
             "key_presses": [{"at": "1m", "for": "300ms"}, {"at": "2m", "for": "300ms"}, {"at": "3m", "for": "300ms"},
                             {"at": "4m", "for": "300ms"}, {"at": "5m", "for": "300ms"}, {"at": "6m", "for": "300ms"},
                             {"at": "7m", "for": "300ms"}, {"at": "8m", "for": "300ms"}]},
  "battery": {"model": true, "capacity_mah": 50, "internal_resistance_ohms": 0.15},
  "energy": {"currents_ma": {"regulators.on": 100}}
}
JSON
"$sim" --scenario "$work/drain.json" --sd-image "$work/card.img" --telemetry "$work/t.jsonl" \
  --energy "$work/energy.csv" --energy-resolution 10ms --report "$work/report.html" > "$work/run.log"
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 - "$work/run.log" "$work/t.jsonl" "$work/energy.csv" "$work/TData.csv" "$work/report.html" <<'PY'
import csv, json, re, sys
log = open(sys.argv[1]).read().splitlines()
docs = [json.loads(l) for l in open(sys.argv[2])]
rows = list(csv.DictReader(open(sys.argv[3])))
card = list(csv.DictReader(open(sys.argv[4], newline="")))
page = open(sys.argv[5]).read()
assert any("run complete" in l for l in log), log[-3:]

# The battery's table (the default two-cell one) and the drain the timeline shows.
OCV = [(0, 6.0), (5, 6.6), (10, 6.9), (20, 7.2), (30, 7.36), (40, 7.48), (50, 7.6), (60, 7.72), (70, 7.86),
       (80, 8.0), (90, 8.16), (100, 8.4)]
def ocv(soc):
    soc = min(100.0, max(0.0, soc))
    for (s0, v0), (s1, v1) in zip(OCV, OCV[1:]):
        if soc <= s1:
            return v0 + (v1 - v0) * (soc - s0) / (s1 - s0)
CAPACITY_C, R, LSB = 50 * 3.6, 0.15, 8.4 / 3200
STEP = 0.01
drawn, soc_at, peak = 0.0, [], 0.0
for r in rows:
    t = float(r["t_s"])
    if t >= 30.0:
        drawn += float(r["total_mA"]) * 1e-3 * STEP
        peak = max(peak, float(r["total_mA"]) * 1e-3)
    soc_at.append((t + STEP, 100.0 * (1 - drawn / CAPACITY_C)))
def soc(t):
    i = min(len(soc_at) - 1, max(0, int(round(t / STEP)) - 1))
    return soc_at[i][1]

stamp = lambda l: float(l[1:13])
wakes = [stamp(l) for l in log if " SLEEP woken by PC13" in l]
assert len(wakes) == 8, wakes
measured = []
for d in docs:
    woke = max([w for w in wakes if w < d["t"]], default=None)
    if woke is None:
        continue
    vbat = json.loads(d["payload"])["Parameters"]["VBAT"]
    high = ocv(soc(woke)) + LSB
    low = ocv(soc(d["t"])) - peak * R - LSB
    assert low <= vbat <= high, (d["t"], vbat, low, high)
    measured.append(vbat)
assert len(measured) == 8, measured
assert all(b < a for a, b in zip(measured, measured[1:])), measured
assert measured[0] - measured[-1] > 0.5, measured
# The card logs what was published (to its one decimal).
card_vbat = [float(r["VBAT"]) for r in card][-8:]
assert all(abs(c - m) <= 0.05 + 1e-9 for c, m in zip(card_vbat, measured)), (card_vbat, measured)

# The timeline adds up to the summary's charge, part by part (mAh).
summary = next(l for l in log if "energy by part:" in l).split("energy by part: ")[1]
parts = dict((m.group(1), float(m.group(2))) for m in re.finditer(r"([\w.\-]+) ([0-9.]+) mAh", summary))
for name, mah in parts.items():
    col = sum(float(r[name + "_mA"]) for r in rows) * STEP / 3600
    assert abs(col - mah) <= 0.01 * mah + 0.001, (name, col, mah)

# One page, nothing fetched: no scripts, links or sources outside it.
assert page.startswith("<!DOCTYPE html>") and "<svg" in page, page[:200]
assert not re.search(r"""(src|href)\s*=\s*["']?(https?:|//)""", page), "the page fetches something"
assert "eg21" in page and "Battery voltage" in page
PY

# A week on battery, run to its end: the brown-out's day and hour.
"$sim" --scenario scenarios/week_on_battery.json --until-battery-empty > "$work/week.log"
grep -q "run complete" "$work/week.log"
grep -qE "SIM   battery empty: brown-out after .* \(day [0-9]+, [0-9]{2}:[0-9]{2}:[0-9]{2} of the run\)" "$work/week.log" \
  || { tail -8 "$work/week.log"; echo "no brown-out day and hour"; exit 1; }
grep -q "POWER brown-out: battery" "$work/week.log"

# Energy inputs that cannot do what they say are refused: exit 2, one line.
cd "$work"
printf '{"battery": {"model": true}, "supply": {"battery_changes": [{"at": "1m", "volts": 7}]}}\n' > both.json
printf '{"battery": {"ocv": [{"soc": 10, "volts": 6}, {"soc": 100, "volts": 8.4}]}}\n' > ocv_range.json
printf '{"battery": {"ocv": [{"soc": 0, "volts": 7}, {"soc": 50, "volts": 6}, {"soc": 100, "volts": 8.4}]}}\n' > ocv_falls.json
printf '{"energy": {"currents_ma": {"eg21.sleeping": 3}}}\n' > unknown_state.json
while IFS='|' read -r word args; do
  rc=0; "$sim" $args > out 2> err || rc=$?
  if [ "$rc" -ne 2 ] || [ "$(wc -l < err)" -ne 1 ] || ! grep -qF -- "$word" err; then
    echo "FAIL '$args': exit $rc, wanted 2 and one line with '$word':"; cat err; exit 1
  fi
done <<'CASES'
--duration|--until-battery-empty --duration 1m
battery.model|--until-battery-empty
not both|--scenario both.json --duration 1s
soc 0 to soc 100|--scenario ocv_range.json --duration 1s
must rise|--scenario ocv_falls.json --duration 1s
eg21.idle|--scenario unknown_state.json --duration 1s
--energy-resolution|--energy e.csv --energy-resolution 0s
--energy-resolution|--energy e.csv --energy-resolution 10us
cannot write|--energy /nonexistent/e.csv --duration 1s
cannot write|--report /nonexistent/r.html --duration 1s
CASES
