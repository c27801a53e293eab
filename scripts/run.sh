#!/usr/bin/env bash
# Sets up, builds and starts the uploader in dry-run mode: uploads go to the in-process mock
# service (no account, no replay sent to the service), the ledger lives in memory, and the
# program's settings, log and start-at-login entry are kept in a folder of their own
# (build/dry-run-data), so the user's own installation is not touched. Headless when there is no
# display.
#   bash scripts/run.sh [replay folder]
# A folder given becomes the replay folder of the dry-run settings (their other settings are
# kept); without one the folder stored last is watched, at first "Heroes of the Storm/Accounts" in
# the XDG Documents folder. A game under Wine or Proton keeps it inside its prefix (see the
# README). Ctrl-C ends the program.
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

case "$build" in
  /*) data_home="$build/dry-run-data" ;;
  *) data_home="$PWD/$build/dry-run-data" ;;
esac
app_data="$data_home/com.tarvix.uploader"
mkdir -p "$app_data"
chmod 700 "$data_home" "$app_data"

# The program holds this lock while it runs (one instance per data folder).
running=false
lock="$app_data/com.tarvix.uploader.lock"
if [ -f "$lock" ] && ! flock -n "$lock" true; then running=true; fi

folder=${1:-}
if [ -n "$folder" ]; then
  case "$folder" in
    *$'\n'* | *$'\r'*) echo "run: the replay folder's name must not contain line breaks" >&2; exit 2 ;;
  esac
  folder=$(cd "$folder" 2>/dev/null && pwd) || { echo "run: no such folder: ${1}" >&2; exit 2; }
  if $running; then
    # It read its settings when it started and writes them back whole at its next change, so a
    # folder written now would neither be taken up nor last.
    echo "run: a dry run is already running with $data_home; its replay folder stays as it is." >&2
    echo "run: end it (Ctrl-C where it runs), then run again to watch $folder" >&2
    exit 1
  fi
  node scripts/dry_run_folder.mjs "$app_data/settings.json" "$folder"
else
  echo "run: watching the replay folder of the settings (at first Documents/Heroes of the Storm/Accounts)"
fi
if $running; then
  echo "run: a dry run is already running with $data_home; asking it to show its window"
fi
echo "run: log file $app_data/logs/tarvix-uploader.log"

export TARVIX_DRY_RUN=1
export XDG_DATA_HOME="$data_home"
exec "$build/app/tarvix-uploader"
