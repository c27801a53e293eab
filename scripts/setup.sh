#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and the web UI's npm packages.
# Idempotent: when every package is already present it does no network work.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libsqlite3-dev libbz2-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libicu-dev libsodium-dev libbrotli-dev libsecret-1-dev
  libayatana-appindicator3-dev libnotify-dev libx11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth webkit2gtk-driver
  minisign dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# Node.js and npm for the web UI: Debian's packages, only when no node is installed at all.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
node_version=$(node --version)
node_major=${node_version#v}
node_major=${node_major%%.*}
if [ "$node_major" -lt 20 ]; then
  echo "setup: the web UI's build needs Node.js 20.19 or newer; this machine has $node_version" >&2
  exit 1
fi

# The web UI's packages, exactly as locked; skipped when the lock file has not changed since the
# last install.
ui_dir="$(cd "$(dirname "$0")/.." && pwd)/ui"
stamp="$ui_dir/node_modules/.tarvix-lock.sha256"
lock_sum=$(sha256sum "$ui_dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ]; then
  echo "setup: web UI packages up to date"
else
  echo "setup: installing web UI packages"
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
