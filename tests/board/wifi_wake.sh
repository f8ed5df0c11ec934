#!/usr/bin/env bash
# The program built for Wi-Fi through a mains outage and through a Wi-Fi
# network that goes away for a while. Every wake-up's cycle joins again and
# publishes, with its position; the board rejoins a network that came back
# and publishes on, having said on the LCD meanwhile that nothing was sent.
set -euo pipefail
sim="$(dirname "$1")/board-sim-wifi"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
net='"networks": [ { "ssid": "VelTor-Field-Net", "password": "kep71948", "signal": -55 } ]'

# The mains outage world: the RTC alarm and two key presses wake the board,
# then the mains returns.
python3 - "$work/outage.json" "$net" <<'PY'
import json, re, sys
text = re.sub(r"^\s*//.*$", "", open("scenarios/mains_outage.json").read(), flags=re.M)
doc = json.loads(text)
doc.pop("$schema", None)
doc["wifi"] = json.loads("{" + sys.argv[2] + "}")
json.dump(doc, open(sys.argv[1], "w"))
PY
"$sim" --scenario "$work/outage.json" --telemetry "$work/outage.jsonl" --quiet-sources LED > "$work/outage.log"
python3 - "$work/outage.log" "$work/outage.jsonl" <<'PY'
import json, re, sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
docs = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
stamp = lambda l: float(l[1:13])
assert any("run complete" in l for l in log)
sleeps = [stamp(l) for l in log if " SLEEP STOP mode" in l]
wakes = [(stamp(l), re.search(r"woken by (.*) after", l).group(1)) for l in log if " SLEEP woken by" in l]
assert [w[1] for w in wakes] == ["the RTC alarm", "PC13", "PC13", "PC1"], wakes
for n, (woke, source) in enumerate(wakes):
    until = sleeps[n + 1]
    mine = [d for d in docs if woke < d["t"] < until]
    want = "at least 8" if source == "PC1" else "1"
    assert (len(mine) >= 8) if source == "PC1" else (len(mine) == 1), \
        f"{len(mine)} documents after the wake-up by {source} at {woke}, {want} wanted"
    for d in mine:
        p = json.loads(d["payload"])["Parameters"]
        assert p.get("LAT:", "-").strip("-") and p.get("LONG:", "-").strip("-"), f"no position after the wake-up by {source}: {p}"
print(f"outage: {len(docs)} documents, wake-ups {[w[1] for w in wakes]}")
PY

# Every network off the air for two minutes, from 280 s: after the
# credential portal at start has timed out and the board has published.
cat > "$work/lost.json" <<JSON
{ "wifi": { $net, "faults": { "network_lost_at": "280s", "network_lost_for": "2m" } } }
JSON
"$sim" --scenario "$work/lost.json" --duration 11m --telemetry "$work/lost.jsonl" --quiet-sources LED > "$work/lost.log"
python3 - "$work/lost.log" "$work/lost.jsonl" <<'PY'
import json, sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
times = [json.loads(l)["t"] for l in open(sys.argv[2], encoding="utf-8")]
stamp = lambda l: float(l[1:13])
assert any("network_lost_at" in l and " FAULT " in l for l in log), "the fault never fired"
lost, back = 280, 400
assert any("No WiFi:not sent" in l for l in log if lost < stamp(l) < back), "the LCD never said nothing was sent"
rejoined = [stamp(l) for l in log if " WIFI  joined " in l and stamp(l) > back]
assert rejoined, "no join after the network came back"
# Back-off: at most 32 measurement cycles between join attempts.
assert rejoined[0] < back + 240, f"rejoined only at {rejoined[0]}"
after = [t for t in times if t > rejoined[0]]
assert len(after) >= 10 and max(times) > back + 240, f"{len(after)} documents after the rejoin at {rejoined[0]}"
assert sum(1 for t in times if t < lost) >= 3
print(f"network lost {lost}-{back} s: rejoined at {rejoined[0]:.1f} s, {len(after)} documents after")
PY
echo "board.wifi_wake OK"
