#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through CTest.
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (set VLM_SANITIZE=OFF to skip them).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

BUILD_DIR=${VLM_BUILD_DIR:-build/test}
SANITIZE=${VLM_SANITIZE:-ON}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE="$SANITIZE" -DVLM_BUILD_TESTS=ON -DVLM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 900
