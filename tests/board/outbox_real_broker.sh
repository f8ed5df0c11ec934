#!/usr/bin/env bash
# The outbox against a real mosquitto: the broker is stopped for a stretch
# of the run (from virtual 240 s to 720 s, the board paced at 60 virtual
# seconds per wall second) and started again; every card record reaches the subscriber with its original
# CapturedTime, the ones kept through the stop oldest first.
set -euo pipefail
sim="$1"; root=$(cd "$2" && pwd)
source "$root/tests/board/lib/tls_mosquitto.sh"
# What the broker accepted before its stop reaches the subscriber after it:
# the broker keeps it on disk and the subscriber's session lasts, so a
# document lost here would be the board's, not the broker's.
printf 'persistence true\npersistence_location %s/\n' "$work" >> mosquitto.conf

subscribe() {  # the Nth time
  mosquitto_sub -c -h 127.0.0.1 -p "$plain" -q 1 -t 'veltor/#' -i check -F '%j' >> sub.jsonl & pids+=($!)
  sub_pid=$!
  for _ in $(seq 100); do [ "$(grep -c "SUBSCRIBE from check" broker.log)" -ge "$1" ] && break; sleep 0.05; done
}
start_broker 1
subscribe 1
cat > scenario.json <<JSON
{"modem": {"ufs": {"ca.pem": "$work/ca.pem", "cc.pem": "$work/client.pem", "ck.pem": "$work/client.key"}}}
JSON
"$sim" --scenario scenario.json --broker "127.0.0.1:$tls" --realtime=60 --duration 24m --sd-image card.img \
  --telemetry t.jsonl > run.log & board=$!
# Until the board's log has reached virtual second $1 (the board may run
# slower than asked on a busy machine; at most two wall minutes).
reach() {
  for _ in $(seq 1200); do
    awk -v m="$1" 'END { exit !(substr($0, 2, 12) + 0 >= m) }' run.log && return 0
    sleep 0.1
  done
  echo "the board never reached $1 s"; exit 1
}
reach 240
kill "$broker_pid"; wait "$broker_pid" 2> /dev/null || true
kill "$sub_pid"; wait "$sub_pid" 2> /dev/null || true
reach 720
start_broker 2
subscribe 2
wait "$board"
grep -q "run complete" run.log
MTOOLS_SKIP_CHECK=1 mcopy -n -i card.img ::TData.csv TData.csv
python3 - sub.jsonl TData.csv <<'PY'
import json, sys
got = [json.loads(json.loads(l)["payload"]) for l in open(sys.argv[1], encoding="utf-8") if l.startswith("{")]
rows = open(sys.argv[2], "rb").read().decode("ascii").splitlines()[1:]
def key(captured):  # dd-mm-yyyy,hh:mm:ss in time order
    return captured[6:10] + captured[3:5] + captured[0:2] + captured[10:]
received = [d["CapturedTime"] for d in got]
records = [r[16:35].rstrip() for r in rows]
missing = [r for r in records if r not in received]
assert not missing, f"{len(missing)} of {len(records)} records never arrived, first {missing[:3]}"
# The documents of the stop arrive after it, oldest first.
late = [i for i in range(1, len(received)) if key(received[i]) < key(received[i - 1])]
assert late, "nothing was kept through the stop"
backlog_start = late[0]
queued = [c for c in received[backlog_start:] if key(c) < key(received[backlog_start - 1])]
assert queued == sorted(queued, key=key), "the kept documents came out of order"
assert len(queued) > 20, f"only {len(queued)} documents kept through the stop"
print(f"{len(received)} received, {len(records)} records, {len(queued)} sent from the outbox")
PY
