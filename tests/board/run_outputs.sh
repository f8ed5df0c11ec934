#!/usr/bin/env bash
# What board-sim reports for CI and the bench: --expect / --fail-on decide
# the exit code, the serial transcript shows the AT dialogue with no secret
# in it, the JSON events parse strictly, and SIGTERM stops the run with its
# summary and exit 130, leaving nothing in the temporary directory.
set -euo pipefail
sim="$1"; wifi="$(dirname "$1")/board-sim-wifi"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
cd "$work"

rc() { set +e; "$@" > out.log 2> err.log; echo $?; set -e; }

# Expectations on the LCD text.
[ "$(rc "$sim" --duration 30s --expect "Modem Started")" = 0 ] || { cat out.log err.log; echo "expect on a healthy modem"; exit 1; }
echo '{ "modem": { "silent": true } }' > silent.json
[ "$(rc "$sim" --scenario silent.json --duration 30s --expect "Modem Started")" = 1 ] || { echo "silent modem passed"; exit 1; }
grep -q 'expected text never seen: "Modem Started"' out.log
grep -q "FAULT eg21: silent" out.log
# --fail-on ends the run when the text shows, long before the duration.
[ "$(rc "$sim" --duration 10m --fail-on "Modem Started")" = 1 ] || { echo "fail-on did not fail"; exit 1; }
python3 - out.log <<'PY'
import re, sys
times = [float(m.group(1)) for m in re.finditer(r"^\[\s*([0-9.]+)\]", open(sys.argv[1]).read(), re.M)]
assert times and times[-1] < 60, f"ran on to {times[-1]} s"
PY

# The Wi-Fi program joins with the password and logs in to the broker: the
# transcript shows the dialogue, never the secrets.
[ "$(rc "$wifi" --duration 4m --uart-log uart.txt --events events.jsonl --quiet-sources none)" = 0 ] || { cat err.log; exit 1; }
for what in 'WIFI MCU> AT+CWJAP="VelTor-Field-Net","\*\*\*"' 'WIFI <DEV OK' 'MODEM MCU> AT+CGSN' 'MODEM <DEV 866834041644845' \
            'WIFI MCU> AT+MQTTUSERCFG=0,5,"WIFI_IOT","\*\*\*","\*\*\*"'; do
  grep -q "^\[ *[0-9]*\.[0-9]\{6\}\] $what" uart.txt || { echo "transcript lacks: $what"; exit 1; }
done
for secret in kep71948 espressif 5081726394; do
  if grep -q "$secret" uart.txt events.jsonl out.log; then echo "secret $secret written"; exit 1; fi
done
python3 - events.jsonl out.log <<'PY'
import json, sys
def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    return dict(pairs)
def no_constant(name):
    raise ValueError(f"not JSON: {name}")
events = [json.loads(l, object_pairs_hook=no_duplicates, parse_constant=no_constant)
          for l in open(sys.argv[1], encoding="utf-8")]
assert events, "no events"
for e in events:
    assert set(e) <= {"t", "source", "text", "kind"} and {"t", "source", "text"} <= set(e), e
    assert isinstance(e["t"], (int, float)) and e["t"] >= 0, e
    assert e.get("kind", "device") in ("device", "fault", "violation"), e
# Every log line, none shown filtered: the same entries as the printed log.
# The run's own SIM lines (scenario first, summary last) aside.
assert events[0]["source"] == "SIM" and events[0]["text"].startswith("scenario built-in default, seed "), events[0]
events = [e for e in events if e["source"] != "SIM"]
log = [l.rstrip("\n") for l in open(sys.argv[2]) if " SIM   " not in l]
assert len(log) == len(events), (len(log), len(events))
for line, e in zip(log, events):
    assert line.endswith(e["source"].ljust(6) + e["text"]) or line.endswith(e["source"] + " " + e["text"]), (line, e)
assert events[0] == {"t": 0.0, "source": "SDCARD", "text": "inserted", "kind": "device"}, events[0]
PY

# SIGTERM between slices: the summary, exit 130, no temporary card image
# left behind (it is unlinked as soon as it is open). The signal stops the
# firmware wherever it is, perhaps holding the text of a document it is
# sending: the board frees it, so a sanitizer build finds no leak either.
mkdir tmp
TMPDIR="$work/tmp" "$sim" --duration 24h > long.log 2> long.err &
pid=$!
for _ in $(seq 600); do grep -q "MODEM publish" long.log 2>/dev/null && break; sleep 0.1; done
grep -q "MODEM publish" long.log || { kill "$pid"; echo "the run did not get to a publish"; exit 1; }
[ -z "$(ls -A tmp)" ] || { ls -l tmp; kill "$pid"; echo "a temporary file while running"; exit 1; }
kill -TERM "$pid"
set +e; wait "$pid"; code=$?; set -e
[ "$code" = 130 ] || { tail long.log long.err; echo "exit $code after SIGTERM"; exit 1; }
tail -1 long.log | grep -q "SIM   run stopped by a signal"
grep -q "SIM   summary: .* cycles, [1-9][0-9]* documents published, [1-9][0-9]* records in TData.csv" long.log
[ -z "$(ls -A tmp)" ] || { ls -l tmp; echo "temporary files left"; exit 1; }
echo "board.run_outputs OK"
