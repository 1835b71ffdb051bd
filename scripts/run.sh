#!/usr/bin/env bash
# Installs what is missing, builds VLMService in Release (build/run) and runs it in the
# foreground on port 8100 with a settings file and data folder of its own inside the
# checkout (run/settings.ini, run/data/). No root needed except for installing packages.
# Stop it with Ctrl+C. Extra arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

./scripts/setup.sh

BUILD_DIR=${VLM_RUN_BUILD_DIR:-build/run}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_SANITIZE=OFF -DVLM_BUILD_CONSOLE=OFF \
  -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target VLMService -j "$(nproc)"

SETTINGS="$ROOT/run/settings.ini"
mkdir -p "$ROOT/run/data"
if [[ ! -f "$SETTINGS" ]]; then
  # Made once; edit it freely afterwards (docs/operations.md lists the values).
  cat >"$SETTINGS" <<INI
[VLMServiceV2]
Port=8100
SettingsPath=$ROOT/run/data/
INI
fi

PORT=$(sed -n 's/^[[:space:]]*Port[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$SETTINGS" | head -n 1)
echo "Settings: $SETTINGS"
echo "Status page: http://127.0.0.1:${PORT:-8100}/STATUS (first login: user admin, empty password)"
exec "$BUILD_DIR/service/host/VLMService" --settings "$SETTINGS" "$@"
