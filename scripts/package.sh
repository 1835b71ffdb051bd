#!/usr/bin/env bash
# Builds the Debian packages vlmservice_<version>_amd64.deb,
# vlmconsole_<version>_amd64.deb and vlmctl_<version>_amd64.deb from the checkout (tracked files and new ones not
# ignored, as they are now) into build/packages/. The build runs in a copy of the tree
# (build/packages/src/vlm-<version>) with debhelper, in Release; a second run rebuilds
# only what changed. Installs what is missing first (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

./scripts/setup.sh

VERSION=$(sed -n 's/^project(VLM VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [[ -z "$VERSION" ]]; then
  echo "package.sh: no version in CMakeLists.txt" >&2
  exit 1
fi
OUT="$ROOT/build/packages"
SRC="$OUT/src/vlm-$VERSION"
mkdir -p "$SRC"

# The tree as it is now; files gone from the checkout go from the copy as well, the build
# folder stays.
find "$SRC" -mindepth 1 -maxdepth 1 ! -name obj-\* -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$SRC"
rm -rf "$SRC/debian"
cp -a packaging/debian "$SRC/debian"

# The changelog carries the version of CMakeLists.txt and the time of the last commit.
WHEN=$(git log -1 --format=%cD 2>/dev/null || date -R)
cat >"$SRC/debian/changelog" <<CHANGELOG
vlm ($VERSION) unstable; urgency=medium

  * VLM $VERSION.

 -- VLM Developers <vlm@corvayne.com>  $WHEN
CHANGELOG

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
(cd "$SRC" && rm -f debian/debhelper-build-stamp && dpkg-buildpackage -b -nc -us -uc)

ARCH=$(dpkg --print-architecture)
for package in vlmservice vlmconsole vlmctl; do
  mv -f "$OUT/src/${package}_${VERSION}_${ARCH}.deb" "$OUT/"
  echo "$OUT/${package}_${VERSION}_${ARCH}.deb"
done
