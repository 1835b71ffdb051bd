#!/usr/bin/env bash
# Builds VLMService and the benchmark driver in Release and runs the full benchmark:
# the service on loopback with a fresh data folder against raw SQLite, raw writes and
# nginx, measured side by side. Prints one table and writes it as JSON to
# build/bench/bench-results.json. Installs what is missing (nginx for its baselines).
# Extra arguments go to the driver (for example --seconds 10, --rounds 3, --mixed-seconds 30, or
# --smoke for a short run). The table judges the goals only when the load average at the
# start is below 0.5.
set -euo pipefail
cd "$(dirname "$0")/.."

VLM_SETUP_EXTRA="${VLM_SETUP_EXTRA:-} nginx" ./scripts/setup.sh

BUILD_DIR=${VLM_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_SANITIZE=OFF -DVLM_BUILD_CONSOLE=OFF \
  -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target VLMService debug_log_bench vlm_bench -j "$(nproc)"

exec "$BUILD_DIR/bench/vlm_bench" --json "$BUILD_DIR/bench-results.json" "$@"
