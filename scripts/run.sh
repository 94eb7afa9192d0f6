#!/usr/bin/env bash
# Builds Trelvo, starts the instrument simulator as COM1 and opens the window; its options go to the window
# (scripts/run.sh --port COM1 opens the session at once).
# The simulator keeps its memory in a file, so what you write to it survives a restart.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target trelvo trelvo-sim

state="${XDG_STATE_HOME:-$HOME/.local/state}/trelvo"
image="$state/instrument.txt"
mkdir -p "$state"
[ -f "$image" ] || build/sim/trelvo-sim --dump "$image"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set): the window opens on a virtual" >&2
  echo "run: display (xvfb-run), which nobody sees. From a desktop session it opens where you can see it." >&2
  exec xvfb-run -a "$PWD/scripts/run.sh" "$@"
fi

# The window reaches the instrument through the link, which follows the simulator should it have to move
# to a fresh pseudo-terminal (after a window that held the device was killed).
link="$state/instrument.device"
sim_out="$state/simulator.out"
build/sim/trelvo-sim --image "$image" --link "$link" >"$sim_out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -s "$sim_out" ] && break
  sleep 0.1
done
device=$(head -n 1 "$sim_out")
[ -n "$device" ] || { echo "run: the simulator did not start; see $sim_out" >&2; exit 1; }
echo "run: simulated instrument on $device, reached through $link as COM1 (memory kept in $image)"

TRELVO_COM1="$link" build/window/trelvo "$@"
