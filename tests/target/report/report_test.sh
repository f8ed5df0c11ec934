#!/usr/bin/env bash
# The image report on small chip images: the deep frame and the interrupt
# nesting reach the worst-case stack, and a budget overrun, a stack past its
# reservation, an unknown indirect call or an unknown recursion fail it.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

build() {  # variant
  mkdir -p "$work/v$1"
  (cd "$work/v$1" && arm-none-eabi-gcc -mcpu=cortex-m0 -mthumb -Os -ffunction-sections -fdata-sections \
    -fstack-usage -fcallgraph-info=su -nostdlib -DVARIANT="$1" -T "$root/target/stm32f070rb.ld" \
    -Wl,--gc-sections "$src/fixture.c" -o image.elf)
}

report() {  # variant, flash budget, ram budget; prints the report, returns its status
  python3 "$root/target/image_report.py" --elf "$work/v$1/image.elf" --nm arm-none-eabi-nm \
    --callgraph-dir "$work/v$1" --linker-script "$root/target/stm32f070rb.ld" --flash-budget "$2" --ram-budget "$3" --heap-peak 512 2>&1
}

expect() {  # description, expected status, pattern, variant, flash budget, ram budget
  local out status=0
  out=$(report "$4" "$5" "$6") || status=$?
  if [[ $status -ne $2 ]] || ! grep -qE -- "$3" <<<"$out"; then
    echo "FAIL: $1 (status $status, wanted $2 and /$3/)"
    echo "$out"
    failures=$((failures + 1))
  fi
}

for v in 0 1 2 3; do build $v; done

expect "a clean image passes" 0 "^stack: " 0 40960 8192
out=$(report 0 40960 8192)
stack=$(sed -nE 's/^stack: ([0-9]+) bytes.*/\1/p' <<<"$out")
# 400 bytes under main, SysTick under a 64-byte handler, four exception frames.
if ((stack < 400 + 64 + 4 * 32)); then
  echo "FAIL: worst-case stack $stack misses the deep frame or the nesting"
  echo "$out"
  failures=$((failures + 1))
fi
expect "flash past the budget fails" 1 "error: flash .* over the budget" 0 64 8192
expect "RAM past the budget fails" 1 "error: RAM .* over the budget" 0 40960 900
expect "an unknown indirect call fails" 1 "indirect call in main: no known targets" 1 40960 8192
expect "an unknown recursion fails" 1 "recursion without a known depth: walk" 2 40960 8192
expect "a stack past its reservation fails" 1 "over the linker script's stack reservation" 3 40960 16384

exit $((failures > 0))
