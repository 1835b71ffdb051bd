#!/usr/bin/env bash
# Runs the whole test command (./scripts/test.sh) several times in a row with every CPU
# core loaded beside it, to show that no test depends on the machine's speed.
#
#   ./scripts/stress.sh [RUNS]      (default 3)
#
# Installs stress-ng when it is missing (as scripts/setup.sh installs packages), keeps
# one CPU worker per core busy while the runs go, and stops it when the script ends or
# is interrupted. Prints each run's result and time; exits non-zero when any run failed.
# Each run's output is kept in build/stress/run-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${1:-3}
if ! [[ "$RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [RUNS]   (RUNS: a positive number, default 3)" >&2
  exit 2
fi

VLM_SETUP_EXTRA="${VLM_SETUP_EXTRA:-} stress-ng" ./scripts/setup.sh

LOG_DIR=build/stress
mkdir -p "$LOG_DIR"

CORES=$(nproc)
stress-ng --cpu "$CORES" --quiet &
STRESS_PID=$!
stop_load() {
  if [[ -n "${STRESS_PID:-}" ]] && kill -0 "$STRESS_PID" 2>/dev/null; then
    kill "$STRESS_PID" 2>/dev/null || true
    wait "$STRESS_PID" 2>/dev/null || true
  fi
  STRESS_PID=""
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM
echo "stress-ng: $CORES CPU workers (pid $STRESS_PID)"

failed=0
results=()
for ((run = 1; run <= RUNS; run++)); do
  log="$LOG_DIR/run-$run.log"
  echo "run $run of $RUNS: ./scripts/test.sh (output in $log)"
  start=$(date +%s)
  status=0
  ./scripts/test.sh >"$log" 2>&1 || status=$?
  seconds=$(($(date +%s) - start))
  if ((status == 0)); then
    outcome="passed"
  else
    outcome="FAILED (exit $status)"
    failed=$((failed + 1))
    grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)' "$log" || true
  fi
  line=$(printf 'run %d: %s in %dm%02ds' "$run" "$outcome" $((seconds / 60)) $((seconds % 60)))
  results+=("$line")
  echo "$line"
done

stop_load
echo
echo "Under load ($CORES CPU workers of stress-ng):"
printf '  %s\n' "${results[@]}"
if ((failed > 0)); then
  echo "$failed of $RUNS runs failed"
  exit 1
fi
echo "all $RUNS runs passed"
