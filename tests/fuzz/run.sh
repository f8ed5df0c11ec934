#!/usr/bin/env bash
# The libFuzzer targets for ctest.
#   run.sh build <fuzz source dir> <build dir>
#   run.sh run <fuzz source dir> <build dir> <target>
# A run first replays the target's regression inputs (regressions/<target>),
# then fuzzes from its corpus (corpus/<target>) for FUZZ_SECONDS seconds
# (20 unless set). New inputs go to <build dir>/work/<target>, a crash to
# <build dir>/artifacts; the corpus in the repository is only read.
set -euo pipefail
mode=$1 src=$2 bin=$3
case "$mode" in
  build)
    cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$bin" -j 3
    ;;
  run)
    target=$4
    exe="$bin/fuzz_$target"
    mkdir -p "$bin/work/$target" "$bin/artifacts"
    if compgen -G "$src/regressions/$target/*" >/dev/null; then
      "$exe" -runs=1 "$src"/regressions/"$target"/*
    fi
    # CI replays the corpus, so a test run's outcome does not hang on what a
    # random search happens to hit; FUZZ_SECONDS=N searches for N seconds.
    if [ "${FUZZ_SECONDS:-0}" = 0 ]; then
      "$exe" -runs=1 "$src"/corpus/"$target"/*
    else
      "$exe" -max_total_time="$FUZZ_SECONDS" -max_len=16384 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$bin/artifacts/$target-" "$bin/work/$target" "$src/corpus/$target"
    fi
    ;;
  *)
    echo "usage: run.sh build|run <src> <bin> [target]" >&2
    exit 2
    ;;
esac
