#!/usr/bin/env bash
# Bad input of every kind: each is refused with exit code 2 and one line on
# stderr that names what is wrong, quickly (no run starts), without a crash,
# and leaves the files it was given as they were. The shipped scenarios pass
# the same checks.
set -uo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

# refused NAME WORD ARGS...: exit 2, one line on stderr containing WORD.
refused() {
  local name="$1" word="$2"; shift 2
  timeout 30 "$sim" "$@" > out 2> err
  local rc=$?
  local lines; lines=$(wc -l < err)
  if [ "$rc" -ne 2 ] || [ "$lines" -ne 1 ] || ! grep -qF -- "$word" err || grep -q "json.exception" err; then
    echo "FAIL $name: exit $rc, $lines line(s) on stderr, wanted exit 2 and one line with '$word':"
    sed 's/^/    /' err | head -5
    failures=$((failures + 1))
  fi
}

scenario() { printf '%s\n' "$2" > "$1"; }

# The command line.
refused duration-two-points     "--duration"        --duration 1.2.3s
refused duration-negative       "--duration"        --duration -5
refused duration-zero           "--duration"        --duration 0
refused duration-unit           "--duration"        --duration 5fortnights
refused duration-missing-value  "--duration"        --duration
refused cycles-negative         "--cycles"          --cycles -1
refused cycles-zero             "--cycles"          --cycles 0
refused cycles-exponent         "--cycles"          --cycles 1e3
refused cycles-overflow         "--cycles"          --cycles 99999999999999999999999
refused cycles-and-duration     "excludes"          --cycles 2 --duration 5s
refused watchdog-zero           "--watchdog"        --watchdog 0
refused seed-negative           "--seed"            --seed -1
refused seed-hex                "--seed"            --seed 0x10
refused unknown-option          "--bogus"           --bogus
refused stray-argument          "stray"             stray
refused quiet-unknown-source    "--quiet-sources"   --quiet-sources LED,NOSUCH
refused uart-log-unwritable     "cannot write"      --uart-log /nonexistent-dir/uart.txt
refused realtime-nan            "--realtime"        --realtime nan
refused realtime-inf            "--realtime"        --realtime inf
refused realtime-negative       "--realtime"        --realtime -1
refused realtime-denormal       "--realtime"        --realtime 1e-320

# Scenario files.
scenario unknown-field.json   '{"sdcard": {"remove_at": "30s"}}'
scenario unknown-section.json '{"sensors": {}}'
scenario json-duration.json   '{"run": {"duration": -5}}'
scenario two-points.json      '{"run": {"duration": "1.2.3s"}}'
scenario json-cycles.json     '{"run": {"cycles": -1}}'
scenario mistyped.json        '{"run": {"cycles": "three"}}'
scenario negative-size.json   '{"sdcard": {"size_mb": -5}}'
scenario absurd-size.json     '{"sdcard": {"size_mb": 4194304}}'
scenario wrong-step.json      '{"veml6030": {"lux": [{"at": "0s", "lux": 1}, {"at": "1s"}]}}'
scenario twice.json           '{"run": {"seed": 1}, "run": {"seed": 2}}'
scenario truncated.json       '{"run": {"seed": 1}'
scenario not-object.json      '[1, 2, 3]'
: > empty.json
refused scenario-unknown-field    "unknown-field.json: /sdcard/remove_at: no such field" --scenario unknown-field.json
refused scenario-unknown-section  "unknown-section.json: /sensors: no such field" --scenario unknown-section.json
refused scenario-negative-duration "json-duration.json: /run/duration"  --scenario json-duration.json
refused scenario-two-points       "two-points.json: /run/duration"      --scenario two-points.json
refused scenario-negative-cycles  "json-cycles.json: /run/cycles"       --scenario json-cycles.json
refused scenario-mistyped         "mistyped.json: /run/cycles"          --scenario mistyped.json
refused scenario-negative-size    "negative-size.json: /sdcard/size_mb" --scenario negative-size.json
refused scenario-absurd-size      "absurd-size.json: /sdcard/size_mb"   --scenario absurd-size.json
refused scenario-step-missing-key "wrong-step.json: /veml6030/lux/1"    --scenario wrong-step.json
refused scenario-key-twice        "twice.json: /run: given twice"       --scenario twice.json
refused scenario-truncated        "truncated.json: parse error"         --scenario truncated.json
refused scenario-not-object       "not-object.json"                     --scenario not-object.json
refused scenario-empty            "empty.json"                          --scenario empty.json
refused scenario-missing          "missing.json"                        --scenario missing.json
refused scenario-directory        "is a directory"                      --scenario "$work"
# Read with bounds: endless, or a pipe that never writes.
mkfifo unwritten.fifo held.fifo
refused scenario-dev-zero         "'/dev/zero' is larger than 4 MiB"    --scenario /dev/zero
refused scenario-fifo-no-writer   "'unwritten.fifo' is empty"          --scenario unwritten.fifo
sleep 60 > held.fifo & writer=$!
refused scenario-fifo-silent      "'held.fifo' gave nothing to read"    --scenario held.fifo
kill "$writer" 2> /dev/null
refused print-bad-scenario        "/sdcard/size_mb"                     --scenario negative-size.json --print-scenario

# SD card images: never replaced, never reformatted.
: > empty.img
mkdir dir.img
printf 'Dear diary, today I wrote a text file.\n%.0s' {1..40} > text.img
head -c 1048576 /dev/urandom > random.img
head -c 1048576 /dev/zero > zeros.img
sums=$(md5sum text.img random.img zeros.img)
refused image-empty       "'empty.img' is empty"          --sd-image empty.img
refused image-directory   "'dir.img' is a directory"      --sd-image dir.img
refused image-text        "'text.img' holds no FAT volume" --sd-image text.img
refused image-random      "'random.img' holds no FAT volume" --sd-image random.img
refused image-zeros       "'zeros.img' holds no FAT volume" --sd-image zeros.img
refused image-no-folder   "cannot be created"             --sd-image no/such/folder/card.img
scenario named-image.json '{"sdcard": {"image": "random.img"}}'
refused image-in-scenario "'random.img' holds no FAT volume" --scenario named-image.json
if [ "$(id -u)" -ne 0 ]; then  # root writes to anything
  mkfs_img=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
  "$mkfs_img" -C readonly.img 4096 > /dev/null && chmod 444 readonly.img
  refused image-read-only "cannot be opened for writing" --sd-image readonly.img
fi
if [ "$(md5sum text.img random.img zeros.img)" != "$sums" ]; then
  echo "FAIL: a refused card image was changed"; failures=$((failures + 1))
fi

# Other paths.
refused chip-image-text     "chip image"     --image text.img
refused chip-image-missing  "--image"        --image missing.elf
refused telemetry-directory "dir.img"        --telemetry dir.img --duration 1s
refused trace-directory     "dir.img"        --trace dir.img --duration 1s

# Outputs that would write over an input or share a file: refused before
# anything is opened, the inputs left as they were.
timeout 60 "$sim" --sd-image card0.img --duration 1s > /dev/null
scenario world.json '{"modem": {"rssi": 20}}'
scenario card-named.json '{"sdcard": {"image": "card0.img"}}'
ln -s shared.jsonl link.jsonl
: > shared-log.txt
inputs=$(md5sum card0.img world.json)
refused telemetry-is-card   "--telemetry 'card0.img' is the --sd-image file"   --sd-image card0.img --telemetry card0.img
refused events-is-card      "--events './card0.img' is the sdcard.image file"  --scenario card-named.json --events ./card0.img
refused trace-is-card       "--trace 'card0.img' is the --sd-image file"       --sd-image card0.img --trace card0.img
refused uart-is-scenario    "--uart-log 'world.json' is the --scenario file"   --scenario world.json --uart-log world.json
refused two-outputs         "--events 'shared.jsonl' is the file of --telemetry" --telemetry shared.jsonl --events shared.jsonl
refused output-through-link "'link.jsonl' is the file of --telemetry"          --telemetry shared.jsonl --uart-log link.jsonl
refused output-is-stdout    "--events 'out' is the file of the standard output" --events out
if [ "$(md5sum card0.img world.json)" != "$inputs" ] || [ -e shared.jsonl ]; then
  echo "FAIL: a refused output touched a file"; failures=$((failures + 1))
fi
timeout 60 "$sim" --telemetry /dev/null --events /dev/null --duration 1s > /dev/null 2> err ||
  { echo "FAIL: outputs sharing /dev/null refused: $(cat err)"; failures=$((failures + 1)); }

# Write errors on outputs: the run ends with one line naming the output and
# the reason, exit 2, whether the error shows during the run or at its end.
refused telemetry-full      "cannot write --telemetry /dev/full: No space left" --telemetry /dev/full --cycles 1
refused events-full         "cannot write --events /dev/full: No space left"    --events /dev/full --duration 1s
refused uart-log-full       "cannot write --uart-log /dev/full: No space left"  --uart-log /dev/full --duration 20s
timeout 60 "$sim" --duration 1s > /dev/full 2> err; rc=$?
if [ "$rc" -ne 2 ] || ! grep -q "cannot write the standard output: No space left" err; then
  echo "FAIL: a log to /dev/full: exit $rc, $(cat err)"; failures=$((failures + 1))
fi
# A full disk under the card image (a file size limit stands in for it):
# the block is not taken as stored and the run says so.
timeout 60 "$sim" --sd-image full.img --duration 1s > /dev/null
(trap '' XFSZ; ulimit -f 1024; exec timeout 120 "$sim" --sd-image full.img --cycles 2 > out 2> err); rc=$?
if [ "$rc" -ne 2 ] || [ "$(wc -l < err)" -ne 1 ] || ! grep -q "cannot write the SD card image 'full.img': File too large" err; then
  echo "FAIL: a card image on a full disk: exit $rc, $(cat err)"; failures=$((failures + 1))
fi

# The shipped scenarios are valid, and --print-scenario shows the options merged in.
for f in "$root"/scenarios/*.json; do
  [ "$(basename "$f")" = scenario.schema.json ] && continue
  if ! timeout 30 "$sim" --scenario "$f" --print-scenario > out 2> err; then
    echo "FAIL: $f is refused: $(cat err)"; failures=$((failures + 1))
  fi
done
timeout 30 "$sim" --print-scenario --cycles 3 --seed 7 --sd-image card.img > out
if ! python3 -c '
import json, sys
d = json.load(open("out"))
assert d["run"].get("cycles") == 3 and d["run"].get("duration") is None and d["run"]["seed"] == 7, d["run"]
assert d["sdcard"]["image"] == "card.img", d["sdcard"]
'; then
  echo "FAIL: --print-scenario does not show the options"; failures=$((failures + 1))
fi
if [ -e card.img ]; then echo "FAIL: --print-scenario made a card image"; failures=$((failures + 1)); fi
# A file that leaves sections out prints as the default world with its own
# fields laid over it.
scenario partial.json '{"vl53l0x": {"nack": true}, "run": {"cycles": 4}}'
timeout 30 "$sim" --scenario partial.json --print-scenario > out
if ! python3 -c '
import json
d = json.load(open("out"))
assert d["veml6030"]["lux"] == 320 and d["vl53l0x"] == {"present": True, "nack": True, "stuck_bus": False, "mm": 412}, d
assert d["run"] == {"duration": None, "cycles": 4, "seed": 1}, d["run"]
'; then
  echo "FAIL: --print-scenario does not show the file laid over the default world"; failures=$((failures + 1))
fi

# A missing card image is made from the scenario; the first line names the
# scenario and the seed.
timeout 120 "$sim" --duration 2s --seed 5 --sd-image card.img > out 2> err
rc=$?
if [ "$rc" -ne 0 ] || ! fsck.fat -n card.img > /dev/null 2>&1; then
  echo "FAIL: a missing card image was not made (exit $rc): $(head -3 err)"; failures=$((failures + 1))
fi
if ! head -1 out | grep -q "SIM   scenario built-in default, seed 5$"; then
  echo "FAIL: the first line does not name the scenario: $(head -1 out)"; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every bad input refused"
