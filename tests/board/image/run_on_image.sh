#!/usr/bin/env bash
# Runs one of the host build's board tests against the chip image: the test
# gets, in place of board-sim, a command that runs the image on the emulated
# core under the same scenario and options.
# Usage: run_on_image.sh TEST_SCRIPT BOARD_SIM SOURCE_DIR CHIP_IMAGE
# Skipped (77) without the chip image (`cmake --build --preset target`).
set -euo pipefail
script="$1"; sim="$2"; root="$3"; image="$4"
[ -f "$image" ] || { echo "no chip image at $image: skipped"; exit 77; }
export BOARD_SIM="$sim" CHIP_IMAGE="$image"
exec "$script" "$(dirname "$0")/board-sim-image" "$root"
