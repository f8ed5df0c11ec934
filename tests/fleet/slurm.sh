#!/usr/bin/env bash
# A single-node Slurm cluster of its own (its own munged, SLURM_CONF, ports
# and spool directories, all under a temporary directory): a fleet of 4
# array tasks x 25 boards, each task against a mosquitto on the loopback,
# and a campaign of 40 soak seeds in 4 tasks; the aggregates must show every
# board's documents arriving once and every seed passing. A failing seed is
# listed with the command that reproduces it. Skipped (77) with a message
# where the daemons cannot start. Every daemon is stopped by its pid.
set -euo pipefail
fleet_sim="$1"; root="$2"; soak="$3"
skip() { echo "SKIP: $*"; exit 77; }
for t in slurmctld slurmd munged sbatch sinfo mosquitto mosquitto_sub openssl runuser; do
  command -v "$t" > /dev/null || [ -x "/usr/sbin/$t" ] || skip "$t is not installed (scripts/deps)"
done
[ "$(id -u)" = 0 ] || skip "the test cluster's daemons need root"
id munge > /dev/null 2>&1 || skip "no munge user"
[ -x "$soak" ] || skip "no soak test program at $soak"

work=$(mktemp -d /tmp/fleet-slurm.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2> /dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT
# The pid a daemon wrote, once it has (each daemonises itself).
remember() {
  for _ in $(seq 50); do [ -s "$1" ] && { pids+=("$(cat "$1")"); return 0; }; sleep 0.1; done
  return 1
}

# munge: a key and a socket of this cluster's own.
mkdir -p "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chown -R munge:munge "$work/munge"
chmod 755 "$work/munge"
chmod 400 "$work/munge/munge.key"
sock="$work/munge/munge.socket"
runuser -u munge -- munged --socket="$sock" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" --seed-file="$work/munge/seed" \
  || skip "munged does not start: $(tail -1 "$work/munge/munged.log" 2> /dev/null)"
remember "$work/munge/munged.pid" || skip "munged wrote no pid"
chmod 755 "$work/munge"

host=$(hostname -s)
read -r ctld_port d_port < <(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1",0)) for x in s]
print(*[x.getsockname()[1] for x in s])')
mkdir -p "$work/ctld" "$work/d" "$work/out"
export SLURM_CONF="$work/slurm.conf"
cat > "$SLURM_CONF" <<CONF
ClusterName=fleettest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
AuthType=auth/munge
AuthInfo=socket=$sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
StateSaveLocation=$work/ctld
SlurmdSpoolDir=$work/d
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmUser=root
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=fleettest Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -i || skip "slurmctld does not start: $(tail -1 "$work/slurmctld.log" 2> /dev/null)"
remember "$work/slurmctld.pid" || skip "slurmctld wrote no pid: $(tail -1 "$work/slurmctld.log" 2> /dev/null)"
slurmd || skip "slurmd does not start: $(tail -1 "$work/slurmd.log" 2> /dev/null)"
remember "$work/slurmd.pid" || skip "slurmd wrote no pid: $(tail -1 "$work/slurmd.log" 2> /dev/null)"
up=0
for _ in $(seq 150); do
  sinfo -h -o %t 2> /dev/null | grep -qE '^idle' && { up=1; break; }
  sleep 0.2
done
[ $up = 1 ] || skip "the node never came up idle: $(tail -2 "$work/slurmctld.log")"

fleet="$root/scripts/fleet"
# The fleet: 100 boards in 4 tasks, 90 virtual seconds at 15 times real time.
"$fleet" slurm fleet --tasks 4 --boards 100 --duration 90s --realtime 15 --out "$work/out/fleet" \
  --partition fleettest --board-sim "$fleet_sim" --submit --wait 500 | tee "$work/fleet.txt"
# The campaign: 40 soak seeds, 72 virtual minutes each. It exits 1 when a
# seed failed: what failed is checked below.
code=0
"$fleet" slurm campaign --tasks 4 --seeds 1-40 --days 0.05 --soak-tests "$soak" --out "$work/out/campaign" \
  --partition fleettest --submit --wait 500 > "$work/campaign.txt" || code=$?
cat "$work/campaign.txt"
[ $code -le 1 ] || { echo "the campaign's submission failed ($code)"; exit 1; }

python3 - "$work/out" <<'PY'
import json, os, sys
out = sys.argv[1]
f = json.load(open(os.path.join(out, "fleet", "aggregate.json")))
t = f["total"]
assert f["missing_tasks"] == [], f["missing_tasks"]
assert f["boards"] == 100, f["boards"]
assert t["failed_runs"] == 0, t
assert t["published"] >= 100 * 5, t  # the first document comes about 50 s in
assert t["arrived"] == t["published"] and t["lost"] == 0 and t["duplicated"] == 0, t
assert t["unconfirmed_arrived"] == 0 and t["strangers"] == 0, t
# Each task ran its own share: every board once, with its own IMEI.
seen = [b["imei"] for i in range(4)
        for b in json.load(open(os.path.join(out, "fleet", "results", f"task-{i}.json")))["boards"]]
assert len(seen) == 100 and len(set(seen)) == 100, len(set(seen))
c = json.load(open(os.path.join(out, "campaign", "aggregate.json")))
assert c["missing_tasks"] == [] and c["seeds"] == 40 and c["ran"] == 40 and c["not_run"] == [], c
assert c["passed"] + len(c["failing"]) == 40, c
open(os.path.join(out, "failing-commands"), "w").write("".join(f["command"] + "\n" for f in c["failing"]))
PY
grep -q "fleet: 100 boards" "$work/fleet.txt"
grep -q "campaign: 40 of 40 seeds ran" "$work/campaign.txt"
# Each seed listed as failing fails again with its command alone.
while read -r cmd; do
  if bash -c "$cmd" > /dev/null 2>&1; then echo "listed as failing but passes: $cmd"; exit 1; fi
done < "$work/out/failing-commands"

# A seed that fails (here: past its time limit) is listed with the command
# that reproduces it, and that command runs the same seed.
if "$fleet" campaign --kind board --seeds 7 --duration 24h --timeout 1 --board-sim "$fleet_sim" \
     --out "$work/out/failing" > "$work/failing.txt"; then
  echo "a seed past its time must fail the campaign"; exit 1
fi
grep -q "^  seed 7 (exit timeout): .*board-sim-fleet --seed 7 --duration 24h" "$work/failing.txt"
echo "slurm: fleet and campaign aggregates as expected"
