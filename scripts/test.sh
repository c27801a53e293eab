#!/usr/bin/env bash
# The test command: installs what is missing, builds the web UI and then everything else, runs
# every test suite (the C++ suites with the real window driven over WebDriver, then the web UI's),
# then runs each fuzz target briefly. Usable on a fresh Debian 12 machine.
#   FUZZ_SECONDS=N  seconds per fuzz target (default 20; 0 skips fuzzing)
#   BUILD_DIR=dir   build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The project's own Node.js, when setup had to install one.
. scripts/node_env.sh

build=${BUILD_DIR:-build}
jobs=$(nproc)
# The web UI first: type check and build into ui/dist, which the program embeds as its page.
(cd ui && npm run build)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
# The window's suites run under xvfb-run (installed by setup.sh); they skip, saying so, only when no
# virtual display can be started. Screenshots of failing end-to-end steps land in $build/e2e-artifacts.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# The web UI's unit and component tests.
(cd ui && npx vitest run)

fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz_build="$build-fuzz"
  CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIX_BUILD_TESTS=OFF -DTARVIX_BUILD_BENCH=OFF -DTARVIX_BUILD_FUZZ=ON >/dev/null
  targets=$(cmake --build "$fuzz_build" --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p' | sort -u)
  for t in $targets; do
    cmake --build "$fuzz_build" -j "$jobs" --target "$t" >"$fuzz_build/$t.build.log" 2>&1 \
      || { tail -40 "$fuzz_build/$t.build.log"; echo "fuzz: $t does not build"; exit 1; }
    corpus="$fuzz_build/corpus-$t"
    mkdir -p "$corpus"
    # The target's seeds in the source tree are read beside the corpus, never written to.
    seeds=()
    if [ -d "$fuzz_build/fuzz/$t-seeds" ]; then seeds=("$fuzz_build/fuzz/$t-seeds"); fi
    echo "fuzz: $t for ${fuzz_seconds}s"
    "$fuzz_build/fuzz/$t" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=0 -artifact_prefix="$fuzz_build/" "$corpus" "${seeds[@]}" 2>"$fuzz_build/$t.log" \
      || { tail -40 "$fuzz_build/$t.log"; echo "fuzz: $t found a fault"; exit 1; }
    grep -E '^#[0-9]+.*DONE' "$fuzz_build/$t.log" | tail -1 || true
  done
fi
