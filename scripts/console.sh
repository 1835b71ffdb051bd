#!/usr/bin/env bash
# Installs what is missing, builds VLMConsole in Release (build/console) and starts it.
# With the service of scripts/run.sh running, connect to host 127.0.0.1, port 8100, user
# admin with an empty password (Connection > Connection Details, then Login).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

BUILD_DIR=${VLM_CONSOLE_BUILD_DIR:-build/console}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_SANITIZE=OFF -DVLM_BUILD_CONSOLE=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target VLMConsole -j "$(nproc)"
exec "$BUILD_DIR/console/VLMConsole" "$@"
