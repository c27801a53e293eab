#!/usr/bin/env bash
# Sets up, builds and starts the uploader in dry-run mode: uploads go to the in-process mock
# service (no account, no replay sent to the service), the ledger lives in memory, and the
# program's settings, log and start-at-login entry are kept in a folder of their own
# (build/dry-run-data), so the user's own installation is not touched. Headless when there is no
# display.
#   bash scripts/run.sh [replay folder]
#   bash scripts/run.sh -- <replay folder>
# A folder given becomes the replay folder of the dry-run settings (their other settings are
# kept); a relative one is taken from where the command was typed, and a lone argument is the
# folder whatever it looks like (a name beginning with "-" too), but for a bare "--", which names
# none. A folder that does not exist yet is watched once it appears, and one below a folder this
# user may not enter once it can be reached, as the program itself waits for them; a path below a
# file, which can never be a folder, and a name that is not UTF-8, which the settings file cannot
# hold, are refused. Without one the folder stored last is watched, at first "Heroes of the
# Storm/Accounts" in the XDG Documents folder. A game under Wine or Proton keeps it inside its
# prefix (see the README). Ctrl-C ends the program.
set -euo pipefail
# A relative folder is the caller's, not the checkout's.
caller=$PWD
unset CDPATH
cd "$(dirname "$0")/.."

usage() {
  echo "run: usage: bash scripts/run.sh [replay folder]" >&2
  exit 2
}
# One optional folder; "--" before it is allowed, as with other commands.
given=
case $# in
  0) ;;
  1) [ "$1" = -- ] || given=folder ;;
  2) [ "$1" = -- ] || usage; shift; given=folder ;;
  *) usage ;;
esac

folder=
# Why a folder given is not there to be watched yet: "missing", or "unreachable" below $blocked.
folder_absent=
blocked=
if [ -n "$given" ]; then
  case "$1" in
    '') echo "run: the replay folder's name is empty" >&2; exit 2 ;;
    *$'\n'* | *$'\r'*) echo "run: the replay folder's name must not contain line breaks" >&2; exit 2 ;;
  esac
  # Absolute before anything reads it: cd would take "-…" as an option and look a bare name up
  # in CDPATH.
  case "$1" in
    /*) absolute=$1 ;;
    *) absolute=$caller/$1 ;;
  esac
  if [ -d "$absolute" ]; then
    folder=$(cd -- "$absolute" && pwd) || { echo "run: cannot open the folder ${1}" >&2; exit 2; }
  elif [ -e "$absolute" ]; then
    echo "run: not a folder: ${1}" >&2
    exit 2
  else
    # Not there to be seen: the program waits for it. The same one form as an existing folder's
    # (no "." or ".." parts, no doubled or trailing slashes), links kept as links.
    folder=$(realpath -m -s -- "$absolute")
    # The nearest part of that path that is there tells why: below a file nothing can ever be
    # made; a folder this user may not enter hides whatever lies below it.
    there=$folder
    while [ ! -e "$there" ]; do there=$(dirname -- "$there"); done
    if [ "$there" = "$folder" ]; then
      # Its one form is there (a ".." after a part that is not).
      [ -d "$folder" ] || { echo "run: not a folder: ${1}" >&2; exit 2; }
    elif [ ! -d "$there" ]; then
      echo "run: ${1} can never be a folder: $there is not a folder" >&2
      exit 2
    elif [ ! -x "$there" ]; then
      folder_absent=unreachable
      blocked=$there
    else
      folder_absent=missing
    fi
  fi
  # Checked here, not only where the settings are written, so that the answer comes before the
  # set-up and the build. As strict as the writer: no surrogates, nothing beyond U+10FFFF.
  if ! printf '%s' "$folder" | iconv -f UTF-8 -t UTF-32 >/dev/null 2>&1; then
    echo "run: the replay folder's name is not valid UTF-8, which the settings file cannot hold" >&2
    exit 2
  fi
fi

build=${BUILD_DIR:-build}
case "$build" in
  /*) data_home="$build/dry-run-data" ;;
  *) data_home="$PWD/$build/dry-run-data" ;;
esac
app_data="$data_home/com.tarvix.uploader"
executable="$build/app/tarvix-uploader"

# The program holds this lock while it runs (one instance per data folder). Looked at before the
# set-up and the build, so that the answer comes at once.
lock="$app_data/com.tarvix.uploader.lock"
dry_run_running() { [ -f "$lock" ] && ! flock -n "$lock" true; }
refuse_folder_while_running() {
  # It read its settings when it started and writes them back whole at its next change, so a
  # folder written now would neither be taken up nor last.
  echo "run: a dry run is already running with $data_home; its replay folder stays as it is." >&2
  echo "run: end it (Ctrl-C where it runs), then run again to watch $folder" >&2
  exit 1
}
running=false
if dry_run_running; then
  running=true
  [ -z "$folder" ] || refuse_folder_while_running
  echo "run: a dry run is already running with $data_home; asking it to show its window"
fi

# A running dry run only needs the executable it was started from to be asked for its window.
if ! $running || [ ! -x "$executable" ]; then
  bash scripts/setup.sh
  # The project's own Node.js, when setup had to install one.
  . scripts/node_env.sh
  # The web UI first: the window embeds its build output (ui/dist).
  (cd ui && npm run build >/dev/null)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tarvix-uploader
fi

mkdir -p "$app_data"
chmod 700 "$data_home" "$app_data"

if [ -n "$folder" ]; then
  # It may have been started while this one built.
  if dry_run_running; then refuse_folder_while_running; fi
  node scripts/dry_run_folder.mjs "$app_data/settings.json" "$folder"
  case $folder_absent in
    missing) echo "run: $folder does not exist yet; it will be watched once it appears" ;;
    unreachable)
      echo "run: $folder cannot be reached: permission to enter $blocked is denied; it will be watched once it can be reached"
      ;;
  esac
elif ! $running; then
  echo "run: watching the replay folder of the settings (at first Documents/Heroes of the Storm/Accounts)"
fi
echo "run: log file $app_data/logs/tarvix-uploader.log"

export TARVIX_DRY_RUN=1
export XDG_DATA_HOME="$data_home"
exec "$executable"
