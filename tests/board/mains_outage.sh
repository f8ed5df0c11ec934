#!/usr/bin/env bash
# A ten-minute mains outage (scenarios/mains_outage.json): the board sleeps,
# the RTC alarm and two key presses wake it for a cycle each, the mains
# returns (a second outage puts the board to sleep for the end of the run).
# Telemetry is published again after every wake-up and after the mains is
# back, every CSV record written has its telemetry document field for field,
# the card stays fsck-clean, and the log accounts for the time asleep and
# awake.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
PATH="$PATH:/usr/sbin:/sbin"
cd "$root"
"$sim" --scenario scenarios/mains_outage.json --sd-image "$work/card.img" --telemetry "$work/t.jsonl" > "$work/run.log"
grep -q "run complete" "$work/run.log"
fsck.fat -n "$work/card.img" > "$work/fsck.txt" || { cat "$work/fsck.txt"; echo "fsck.fat found faults"; exit 1; }
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/card.img" ::TData.csv "$work/TData.csv"
python3 - "$work/run.log" "$work/t.jsonl" "$work/TData.csv" <<'PY'
import json, re, sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
docs = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
csv = open(sys.argv[3], "rb").read().decode("ascii")

def stamp(line):
    return float(line[1:13])

sleeps = [stamp(l) for l in log if " SLEEP STOP mode" in l]
wakes = [(stamp(l), re.search(r"woken by (.*) after", l).group(1)) for l in log if " SLEEP woken by" in l]
assert [w[1] for w in wakes] == ["the RTC alarm", "PC13", "PC13", "PC1"], wakes
assert len(sleeps) == 5 and sleeps[4] > 900, sleeps
summary = [l for l in log if re.search(r" SIM   awake [0-9.]+ s, asleep [0-9.]+ s \([0-9.]+ %\), 5 sleeps$", l)]
assert summary, "no sleep summary at the end of the run"

# One document in each wake-up's cycle, and cycles back to back after the
# mains returned.
times = [d["t"] for d in docs]
for n, (woke, source) in enumerate(wakes):
    until = sleeps[n + 1]
    published = [t for t in times if woke < t < until]
    if source == "PC1":
        assert len(published) >= 8, f"{len(published)} documents after the mains returned"
    else:
        assert len(published) == 1, f"{len(published)} documents after the wake-up by {source} at {woke}"

# Every record has its document, matched by the time stamp they share.
header, *records = csv.split("\r\n")
assert header.startswith("IMEI,DATE,TIME,VBAT,LAT,LONG,"), header
assert records[-1] == "", "the log does not end with a whole record"
records = records[:-1]
names = header.rstrip(",").split(",")
by_time = {}
for d in docs:
    doc = json.loads(d["payload"])
    by_time[doc["CapturedTime"]] = doc
# Only the run's end may come between the last document and its record.
recorded = {",".join(r.split(",")[1:3]) for r in records}
unrecorded = [d["t"] for d in docs if json.loads(d["payload"])["CapturedTime"] not in recorded]
assert unrecorded in ([], [docs[-1]["t"]]), f"documents without a record at {unrecorded}"
vbats = set()
for r in records:
    fields = dict(zip(names, (f.strip() for f in r.split(","))))
    doc = by_time.get(fields["DATE"] + "," + fields["TIME"])
    assert doc, f"record without a telemetry document: {r}"
    p = doc["Parameters"]
    assert fields["IMEI"] == doc["Device-ID"], r
    for name in names[3:]:
        sent = p.get(name, p.get(name + ":"))
        assert sent is not None, f"{name} missing from the document"
        if isinstance(sent, str) and sent.startswith("-"):
            assert fields[name] == sent, (name, fields[name], sent)
        else:
            # The record keeps fewer decimals than the document.
            kept = len(fields[name].split(".")[1]) if "." in fields[name] else 0
            assert abs(float(fields[name]) - float(sent)) <= 0.5 * 10 ** -kept + 1e-9, (name, fields[name], sent, r)
    vbats.add(fields["VBAT"])
assert {"7.9", "7.7", "7.5"} <= vbats, f"battery readings {sorted(vbats)}"
print(f"{len(records)} records, {len(docs)} documents, wake-ups {[w[1] for w in wakes]}")
PY
echo "board.mains_outage OK"
