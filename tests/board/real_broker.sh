#!/usr/bin/env bash
# board-sim --broker: the board's documents through a real mosquitto over
# mutual TLS reach mosquitto_sub byte for byte as the telemetry file holds
# them; a broker address that is not HOST:PORT is refused as bad input.
set -euo pipefail
sim="$1"; root=$(cd "$2" && pwd)
source "$root/tests/board/lib/tls_mosquitto.sh"
start_broker
mosquitto_sub -h 127.0.0.1 -p "$plain" -q 1 -t 'veltor/#' -i check -F '%j' > sub.jsonl & pids+=($!)
for _ in $(seq 100); do grep -q "SUBSCRIBE from check" broker.log && break; sleep 0.05; done

cat > scenario.json <<JSON
{"modem": {"ufs": {"ca.pem": "$work/ca.pem", "cc.pem": "$work/client.pem", "ck.pem": "$work/client.key"}}}
JSON
"$sim" --scenario scenario.json --broker "127.0.0.1:$tls" --cycles 4 --telemetry t.jsonl > run.log
python3 - t.jsonl sub.jsonl <<'PY'
import json, sys, time
sent = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert len(sent) >= 3, f"{len(sent)} messages published"
for _ in range(200):
    got = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8") if l.startswith("{")]
    if len(got) >= len(sent): break
    time.sleep(0.05)
assert len(got) == len(sent), f"subscriber got {len(got)} of {len(sent)}"
for s, g in zip(sent, got):
    assert g["topic"] == s["topic"] == "veltor/866834041644845/data", (g["topic"], s["topic"])
    assert g["qos"] == s["qos"] == 1 and g["retain"] == 0, g
    assert g["payload"] == s["payload"], "payload differs"
PY
grep -q "as WIFI_IOT" broker.log

if "$sim" --broker "no-port" --cycles 1 > /dev/null 2> err; then echo "a bad --broker must fail"; exit 1; fi
grep -q "HOST:PORT" err
