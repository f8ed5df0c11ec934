#!/usr/bin/env bash
# A card whose TData.csv the firmware cannot write (a directory of that
# name, a read-only file): the run never ends with neither records nor a
# word about it. Where the obstacle is still there at the end, an SDCARD
# line names it and the summary claims no records from it.
set -uo pipefail
sim="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
cd "$work"
PATH="$PATH:/usr/sbin:/sbin"
export MTOOLS_SKIP_CHECK=1
failures=0
echo "an older log" > old.csv
for obstacle in "a directory" "read-only"; do
  rm -f card.img
  mkfs.fat -C card.img 65536 > /dev/null
  if [ "$obstacle" = "a directory" ]; then
    mmd -i card.img ::TData.csv && mcopy -i card.img old.csv ::TData.csv/old.csv
  else
    mcopy -i card.img old.csv ::TData.csv && mattrib -i card.img +r ::TData.csv
  fi
  timeout 300 "$sim" --sd-image card.img --cycles 1 --quiet-sources none > log.txt 2> err.txt
  rc=$?
  line="SDCARD TData.csv on the card is $obstacle: the board could not write its log there"
  dirs=$(mdir -b -i card.img :: | grep -ci '^::/TData.csv/$')
  read_only=$(mattrib -i card.img ::TData.csv 2>/dev/null | grep -c '^[^:]*R')
  still=$((dirs + read_only))
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $obstacle: exit $rc: $(cat err.txt)"; failures=$((failures + 1))
  elif [ "$still" -gt 0 ]; then
    grep -qF "$line" log.txt || { echo "FAIL $obstacle: no line '$line'"; tail -5 log.txt; failures=$((failures + 1)); }
    if grep "SIM   summary" log.txt | grep -q "[1-9][0-9]* records in TData.csv"; then
      echo "FAIL $obstacle: the summary counts records"; failures=$((failures + 1))
    fi
  elif [ "$(mtype -i card.img ::TData.csv | grep -c $'\r$')" -lt 2 ]; then
    echo "FAIL $obstacle: TData.csv was replaced but holds no record"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "board.sd_log_blocked OK"
