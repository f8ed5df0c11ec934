#!/usr/bin/env bash
# A seeded world with broker outages, cellular network losses and mains
# outages with sleep: once the backlog has drained, the documents at the
# broker are the card's records, one each, none lost and none twice, and
# nothing was dropped. LONG_OUTAGE (default LONG_OUTAGE_DEFAULT, which the
# soak label sets to 12h, else 40m) is the longest broker outage; the run
# lasts long enough after it to drain.
set -euo pipefail
sim="$1"; root="$2"
long="${LONG_OUTAGE:-${LONG_OUTAGE_DEFAULT:-40m}}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cd "$root"
hours=$(python3 -c "
import re,sys
v,u=re.fullmatch(r'(\d+)(m|h)','$long').groups(); print(int(v)/(60 if u=='m' else 1))")
# The long outage starts at 1h. Its backlog drains by about 3 documents a
# cycle (4 sent, 1 new) of about 7 s, against about 1 queued in 5.5 s while
# the broker was away: in about 0.4 of the outage's length. The run goes on
# for half its length and an hour more.
duration=$(python3 -c "print(f'{int((1 + $hours * 1.5 + 1) * 60)}m')")
cat > "$work/world.json" <<JSON
{
  "run": { "seed": 7 },
  "supply": { "random_mains_outages": { "mean_interval": "3h", "shortest": "2m", "longest": "20m" } },
  "modem": { "faults": {
    "broker_outages": [ { "at": "10m", "for": "7m" }, { "at": "1h", "for": "$long" } ],
    "network_losses": [ { "at": "30m", "for": "5m" } ] } }
}
JSON
# Runs `$1` on scenario `$2` for `$3`; `$4`: what the log must show (comma
# separated); `$5`: when the longest outage ends (virtual seconds).
run_world() {
  rm -f "$work/card.img"
  "$1" --scenario "$2" --duration "$3" --sd-image "$work/card.img" \
    --telemetry "$work/t.jsonl" --quiet-sources LED,LCD > "$work/run.log"
  grep -q "run complete" "$work/run.log"
  fsck.fat -n "$work/card.img" > "$work/fsck.txt" || { cat "$work/fsck.txt"; echo "fsck.fat found faults"; exit 1; }
  MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
  MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::OUTBOX.CUR "$work/OUTBOX.CUR"
  python3 - "$work/run.log" "$work/t.jsonl" "$work/TData.csv" "$work/OUTBOX.CUR" "$4" "$5" <<'PY'
import collections, datetime, json, statistics, sys
log = open(sys.argv[1], encoding="utf-8").read()
docs = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
rows = open(sys.argv[3], "rb").read().decode("ascii").splitlines()[1:]
cursor = open(sys.argv[4], "rb").read()
for fault in sys.argv[5].split(","):
    assert fault in log, f"no {fault} in the run"
at_broker = collections.Counter()
for d in docs:
    p = json.loads(d["payload"])
    at_broker[(p["Device-ID"], p["CapturedTime"])] += 1
on_card = collections.Counter((r[0:15], r[16:35].rstrip()) for r in rows)
twice = [k for k, n in at_broker.items() if n > 1]
assert not twice, f"sent twice without a cut: {twice[:3]}"
lost = sorted(set(on_card) - set(at_broker))
# The run may end between a cycle's publish and its record.
extra = sorted(set(at_broker) - set(on_card) - {max(at_broker, key=lambda k: k[1][6:10] + k[1][3:5] + k[1][0:2] + k[1][10:])})
assert not lost, f"{len(lost)} records never reached the broker, first {lost[:3]}"
assert not extra, f"{len(extra)} documents without a record, first {extra[:3]}"
# The newer cursor copy: nothing dropped, nothing waiting.
copies = [cursor[o:o + 49].decode() for o in (0, 512)]
newest = max(copies, key=lambda c: int(c[4:12], 16))
assert int(newest[22:30], 16) == 0, f"drops counted: {newest}"
print(f"{len(docs)} documents, {len(on_card)} records, cursor {newest.strip()}")
# Figures of the drain after the outage that ends at argv[6] (virtual s):
# documents a virtual minute until the backlog is gone, and the cycle period
# (between records) while draining against before any outage.
def when(c):
    return datetime.datetime.strptime(c, "%d-%m-%Y,%H:%M:%S")
back = float(sys.argv[6])
first_t = docs[0]["t"]
start = when(json.loads(docs[0]["payload"])["CapturedTime"]) - datetime.timedelta(seconds=first_t)
kept = [d for d in docs if d["t"] >= back and (when(json.loads(d["payload"])["CapturedTime"]) - start).total_seconds() < back]
if kept:
    done = kept[-1]["t"]
    stamps = sorted((when(r[16:35].rstrip()) - start).total_seconds() for r in rows)
    gaps = lambda lo, hi: [b - a for a, b in zip(stamps, stamps[1:]) if lo <= a and b <= hi and b - a < 60]
    print(f"drain: {len(kept)} documents in {(done - back) / 60:.1f} virtual min = {len(kept) / ((done - back) / 60):.1f} a minute; "
          f"cycle period {statistics.median(gaps(back, done)):.1f} s while draining, {statistics.median(gaps(0, 600)):.1f} s before")
PY
}

run_world "$sim" "$work/world.json" "$duration" "broker_outages,network_losses,MAINS lost,SLEEP STOP mode" \
  "$(python3 -c "print(3600 + $hours * 3600)")"

# The Wi-Fi variant: its broker away, then back.
wifi="$(dirname "$sim")/board-sim-wifi"
cat > "$work/wifi.json" <<JSON
{ "run": { "seed": 7 },
  "wifi": { "networks": [ { "ssid": "VelTor-Field-Net", "password": "kep71948", "signal": -55 } ],
            "faults": { "broker_outages": [ { "at": "5m", "for": "20m" } ] } } }
JSON
run_world "$wifi" "$work/wifi.json" 50m "broker_outages" 1500
