#!/usr/bin/env bash
# Sets up, builds and starts the uploader in dry-run mode: uploads go to the in-process mock
# service (no account, nothing sent to the service), the ledger lives in memory, and the
# program's settings and log are kept in a folder of their own (build/dry-run-data), so the
# user's own installation is not touched. Headless when there is no display.
#   bash scripts/run.sh [replay folder]
# A folder given replaces the dry-run settings with ones that name it; without one the folder
# stored last is watched, at first "Heroes of the Storm/Accounts" in the XDG Documents folder. A
# game under Wine or Proton keeps it inside its prefix (see the README). Ctrl-C ends the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The project's own Node.js, when setup had to install one.
. scripts/node_env.sh

build=${BUILD_DIR:-build}
# The web UI first: the window embeds its build output (ui/dist).
(cd ui && npm run build >/dev/null)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvix-uploader

data_home="$PWD/$build/dry-run-data"
app_data="$data_home/com.tarvix.uploader"
mkdir -p "$app_data"
chmod 700 "$data_home" "$app_data"

folder=${1:-}
if [ -n "$folder" ]; then
  case "$folder" in
    *$'\n'* | *$'\r'*) echo "run: the replay folder's name must not contain line breaks" >&2; exit 2 ;;
  esac
  folder=$(cd "$folder" 2>/dev/null && pwd) || { echo "run: no such folder: ${1}" >&2; exit 2; }
  # The folder as a JSON string: backslashes and quotes escaped.
  escaped=${folder//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  printf '{"replay_directory":"%s","lobby_scout_enabled":false}\n' "$escaped" > "$app_data/settings.json"
  echo "run: watching $folder"
else
  echo "run: watching the replay folder of the settings (at first Documents/Heroes of the Storm/Accounts)"
fi
echo "run: log file $app_data/logs/tarvix-uploader.log"

export TARVIX_DRY_RUN=1
export XDG_DATA_HOME="$data_home"
exec "$build/app/tarvix-uploader"
