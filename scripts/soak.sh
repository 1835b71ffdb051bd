#!/usr/bin/env bash
# The long soak test: 200 clients (VLM_SOAK_CLIENTS) against one service on loopback for
# the given number of seconds (default 600), with the sanitizers of the test build.
# Prints the figures (calls, failures, latency, memory, open files) at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

BUILD_DIR=${VLM_BUILD_DIR:-build/test}
SANITIZE=${VLM_SANITIZE:-ON}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE="$SANITIZE" -DVLM_BUILD_TESTS=ON -DVLM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target VLMService vlm_e2e_tests -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
VLM_SOAK_SECONDS=${1:-600} "$BUILD_DIR/tests/service/e2e/vlm_e2e_tests" --gtest_filter='SoakTest.*'
