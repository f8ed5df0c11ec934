#!/usr/bin/env bash
# Boards sharing one real mosquitto (scripts/fleet run). As first designed,
# every board connects under the same client identifier, and the broker
# closes one board's session whenever another connects. Built for a fleet,
# each board keeps its own session, and through a broker outage every board
# comes back, each waiting the cycles its IMEI gives before its first
# attempt, with no document lost.
set -euo pipefail
plain_sim="$1"; fleet_sim="$2"; root="$3"
mosq=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosq" ] && command -v mosquitto_sub > /dev/null && command -v openssl > /dev/null || {
  echo "SKIP: mosquitto, mosquitto_sub or openssl missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fleet="$root/scripts/fleet"

"$fleet" run --boards 3 --duration 90s --realtime 6 --start-over 1 --board-sim "$plain_sim" \
  --out "$work/plain" > /dev/null 2>&1 || true
"$fleet" run --boards 4 --duration 150s --realtime 6 --start-over 1 --outage 9s:5s --board-sim "$fleet_sim" \
  --out "$work/fleet" > "$work/fleet.txt" 2> "$work/progress.txt" || { cat "$work/fleet.txt"; exit 1; }

python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
plain = json.load(open(f"{work}/plain/report.json"))
assert plain["total"]["sessions_lost"] > 0, ("boards under one client identifier kept their sessions", plain["total"])

r = json.load(open(f"{work}/fleet/report.json"))
t, o = r["total"], r["outage"]
assert t["failed_runs"] == 0 and not r["late"], t
assert t["published"] >= 4 * 6, t
assert t["lost"] == 0 and t["duplicated"] == 0 and t["arrived"] == t["published"], t
assert o["boards_without_session"] == 0 and o["sessions_back_s"] is not None, o
assert o["connections"] >= 4, o
for b in r["boards"]:
    assert b["sessions_lost"] >= 1 and b["sessions_reestablished"] >= 1, b

# From the loss to the first attempt: a part of a cycle plus the board's
# own 0-3 cycles, so the boards' order is that of their waits.
def first_wait(board):
    lost = None
    for line in open(f"{work}/fleet/boards/{board['board'][-6:]}/log.txt"):
        m = re.match(r"\[\s*([\d.]+)\] MODEM (session lost|network open)", line)
        if m and m.group(2) == "session lost" and lost is None:
            lost = float(m.group(1))
        elif m and lost is not None:
            return float(m.group(1)) - lost
    raise AssertionError(f"{board['board']}: no attempt after the loss")
waits = {b["imei"]: first_wait(b) for b in r["boards"]}
skip = {imei: sum(map(int, imei)) % 4 for imei in waits}
assert sorted(set(skip.values())) == [0, 1, 2, 3], skip  # the four boards wait 0, 1, 2 and 3 cycles
assert sorted(waits, key=waits.get) == sorted(skip, key=skip.get), (waits, skip)
assert max(waits.values()) - min(waits.values()) > 10, waits  # three cycles of 5 s apart, at least two
PY
