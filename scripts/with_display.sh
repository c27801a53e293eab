#!/usr/bin/env bash
# Runs a test command on a private virtual display (Xvfb). When no virtual display can be started
# the test is skipped: it says so and exits 77, which CTest reports as skipped.
set -uo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is not installed (scripts/setup.sh installs it)"
  exit 77
fi
if ! xvfb-run -a true >/dev/null 2>&1; then
  echo "skipped: no virtual display server can be started here"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
