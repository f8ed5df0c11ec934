#!/usr/bin/env bash
# gdb-multiarch drives the chip image through the stub (board-sim --gdb) in
# batch mode over the mains-outage scenario: a breakpoint at Check_Power, a
# variable and registers read, a backtrace from an interrupt handler through
# its exception frame, a step, a watchpoint hit by the scenario's key press
# and `monitor time`; two runs of the script print the same, and the run
# ends with the log of a run without the debugger.
# Usage: gdb.sh BOARD_SIM SOURCE_DIR CHIP_IMAGE
# Skipped (77) without the chip image or gdb-multiarch.
set -euo pipefail
sim="$1"; root="$2"; image="$3"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
command -v gdb-multiarch >/dev/null || { echo "no gdb-multiarch (scripts/deps): skipped"; exit 77; }
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
sed 's/"duration": "16m"/"duration": "330s"/' "$root/scenarios/mains_outage.json" >"$work/scenario.json"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
debug_run() {  # NAME
  local p; p=$(port)
  "$sim" --image "$image" --scenario "$work/scenario.json" --gdb "$p" >"$work/$1.log" 2>"$work/$1.err" &
  local sim_pid=$!
  for _ in $(seq 50); do grep -q "waiting for the debugger" "$work/$1.err" 2>/dev/null && break; sleep 0.1; done
  cat >"$work/$1.gdb" <<GDB
set pagination off
set confirm off
target remote 127.0.0.1:$p
monitor time
break Check_Power
continue
print *(unsigned short *)&Record_Number
info registers pc
monitor time
delete
break SysTick_Handler
continue
bt
delete
stepi
watch *(volatile unsigned char *)&User_Key_Flag
continue
monitor time
delete
continue
GDB
  timeout 300 gdb-multiarch -batch -x "$work/$1.gdb" "$image" >"$work/$1.out" 2>&1
  wait "$sim_pid"
}
debug_run one
debug_run two
"$sim" --image "$image" --scenario "$work/scenario.json" >"$work/plain.log"
cat "$work/one.out"
out="$work/one.out"
expect() { grep -q "$1" "$out" || { echo "not in the debugger's output: $1"; exit 1; }; }
expect "Breakpoint 1, .* in Check_Power"
expect '^\$1 = [0-9]'
expect "^pc .*Check_Power"
expect "^#0 .* in SysTick_Handler"
expect "<signal handler called>"      # bt through the exception frame, on to the thread's frames
expect "^#[2-9] .* in main ()"
expect "Hardware watchpoint .*User_Key_Flag"
expect "New value = 1"
[ "$(grep -c '^virtual time' "$out")" -eq 3 ]
diff <(grep '^virtual time' "$work/one.out") <(grep '^virtual time' "$work/two.out")
# The whole log, but the instruction count of the closing statistics: the
# stops still lose a handful of the 4 billion instructions from the count
# (never from the cycles, so from no time in the log).
uncounted() { sed 's/, [0-9]* instructions$//' "$1"; }
diff <(uncounted "$work/one.log") <(uncounted "$work/plain.log")
echo "ok: the debugger's stops, reads, backtrace and watchpoint; same times twice; same outputs as without it"
