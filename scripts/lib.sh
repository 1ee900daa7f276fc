# shellcheck shell=bash disable=SC2034  # VELORAN_CMAKE_ARGS is read by the scripts that source this
# Sourced by scripts/test, scripts/bench, scripts/run and scripts/testnet. Moves to the repository root, runs the
# set-up, and leaves the CMake arguments it asks for (one per element, possibly none)
# in the array VELORAN_CMAKE_ARGS, to be added to every `cmake --preset`.
VELORAN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$VELORAN_ROOT" || exit 1
veloran_setup_output=$(scripts/setup) || exit 1
VELORAN_CMAKE_ARGS=()
if [[ -n "$veloran_setup_output" ]]; then
  mapfile -t VELORAN_CMAKE_ARGS <<<"$veloran_setup_output"
fi
unset veloran_setup_output
