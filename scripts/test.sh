#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through CTest, in three
# builds side by side:
#   build/test       AddressSanitizer and UndefinedBehaviorSanitizer (set VLM_SANITIZE=OFF
#                    to skip them), every test;
#   build/test-tsan  ThreadSanitizer: the service and the host, protocol and transport
#                    tests; the end-to-end tests of build/test (the soak left out) run
#                    once more against this build's service (VLM_TSAN=OFF skips it);
#   build/test-fuzz  clang with libFuzzer, each fuzz target for a bounded time;
# then the Debian packages (build/packages, see scripts/package-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints how long each step took, so that the slow one is plain to see.
STEP_START=$(date +%s)
step_done() {
  local now
  now=$(date +%s)
  echo "== $1: $((now - STEP_START)) s" >&2
  STEP_START=$now
}

./scripts/setup.sh
step_done "set-up"

# Compiler warnings fail the build when ON.
WERROR=${VLM_WERROR:-ON}
BUILD_DIR=${VLM_BUILD_DIR:-build/test}
SANITIZE=${VLM_SANITIZE:-ON}
# The end-to-end tests also drive the ThreadSanitizer build's service, which is slower:
# their time limits are sized for it.
E2E_TIMEOUT_SCALE=1
if [[ "${VLM_TSAN:-ON}" == "ON" ]]; then E2E_TIMEOUT_SCALE=4; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE="$SANITIZE" -DVLM_WERROR="$WERROR" \
  -DVLM_BUILD_TESTS=ON -DVLM_BUILD_BENCH=ON -DVLM_E2E_TIMEOUT_SCALE="$E2E_TIMEOUT_SCALE" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
step_done "build ($BUILD_DIR)"
# ThreadSanitizer: a configuration of its own (it cannot be combined with ASan), no console.
TSAN_DIR=${VLM_TSAN_BUILD_DIR:-${BUILD_DIR}-tsan}
if [[ "${VLM_TSAN:-ON}" == "ON" ]]; then
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=thread -DVLM_WERROR="$WERROR" \
    -DVLM_BUILD_CONSOLE=OFF -DVLM_BUILD_TESTS=ON -DVLM_BUILD_BENCH=OFF >/dev/null
  cmake --build "$TSAN_DIR" --target VLMService vlm_host_tests vlm_protocol_tests vlm_transport_tests -j "$(nproc)"
  step_done "build ($TSAN_DIR)"
fi
# The fuzz targets: a clang configuration of their own; each runs for a bounded time.
FUZZ_DIR=${VLM_FUZZ_BUILD_DIR:-${BUILD_DIR}-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON -DVLM_FUZZ=ON \
  -DVLM_WERROR="$WERROR" -DVLM_BUILD_CONSOLE=OFF -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$FUZZ_DIR" --target vlm_fuzzers -j "$(nproc)"
step_done "build ($FUZZ_DIR)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -LE package || status=$?
step_done "tests ($BUILD_DIR)"
# The Debian packages (a Release build of their own, installed on this machine, then
# purged); VLM_PACKAGE_TEST=OFF leaves them out.
if [[ "${VLM_PACKAGE_TEST:-ON}" == "ON" ]]; then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -L package || status=$?
  step_done "packages"
fi
if [[ "${VLM_TSAN:-ON}" == "ON" ]]; then
  # Every report of any process (the tests and the services they start) goes to a file of
  # its own and fails the run; the suppressions cover third-party code only.
  reports="$(realpath -m "$TSAN_DIR")/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}:log_path=$reports/report:suppressions=$PWD/scripts/tsan.supp"
  ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$(nproc)" -L unit || status=$?
  # The end-to-end programs need no instrumentation of their own: build/test's start the
  # ThreadSanitizer build's service (with the stores in SQLite files).
  VLM_TEST_SERVICE_BINARY="$(realpath "$TSAN_DIR")/service/host/VLMService" \
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -L e2e -LE soak -E '^PostgreSQL\.' || status=$?
  unset TSAN_OPTIONS
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "ThreadSanitizer reports: $reports" >&2
    status=1
  fi
  step_done "tests ($TSAN_DIR)"
fi
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j "$(nproc)" || status=$?
step_done "fuzz ($FUZZ_DIR)"
exit "$status"
