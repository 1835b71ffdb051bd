#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through CTest, the
# fuzz targets included (a clang build beside the test build).
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (set VLM_SANITIZE=OFF to skip them).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

BUILD_DIR=${VLM_BUILD_DIR:-build/test}
SANITIZE=${VLM_SANITIZE:-ON}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE="$SANITIZE" -DVLM_BUILD_TESTS=ON -DVLM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The fuzz targets: a clang configuration of their own; each runs for a bounded time.
FUZZ_DIR=${VLM_FUZZ_BUILD_DIR:-${BUILD_DIR}-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON -DVLM_FUZZ=ON \
  -DVLM_BUILD_CONSOLE=OFF -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$FUZZ_DIR" --target vlm_fuzzers -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 900 || status=$?
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j "$(nproc)" --timeout 900 || status=$?
exit "$status"
