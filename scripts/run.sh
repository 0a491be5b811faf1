#!/usr/bin/env bash
# The main job on its built-in defaults: builds what is missing, then runs an agent
# link server on port 15001 with the persist file "NimDcAgent.bak" and the ignore list
# "ignore.txt" of the working directory. Commands come from standard input (see the
# README's nimlink section); end of input or Ctrl-C stops it with a final save.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >/dev/null
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target nimlink >/dev/null
exec "$root/build/src/tools/nimlink/nimlink" serve --port "${NIM_PORT:-15001}" "$@"
