#!/usr/bin/env bash
# Installs the Debian packages Kelvaro needs (only those missing), then
# configures and builds the tree given as $1 (default: build) with the CMake
# options that follow. Safe to run again: a second run only rebuilds, and
# applies the options it is given to the existing tree (configures again), so
# a tree made without them gets them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config
          libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libavfilter-dev libswresample-dev
          libgtest-dev libbenchmark-dev qt6-base-dev
          # lupdate and lrelease for the window's translations.
          qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
          # The window's end-to-end test: an X server, input events, the
          # accessibility tree, a CJK font for the Chinese texts, screenshots,
          # and the stand-in notification service on the session bus.
          xvfb xdotool dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 fonts-wqy-zenhei imagemagick
          python3-dbus python3-gi libx11-6)
bash scripts/install-packages.sh "${packages[@]}"

build="${1:-build}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif (($#)); then
  cmake -S . -B "$build" "$@"
fi
# KELVARO_TARGETS may name the targets to build (default: everything).
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" ${KELVARO_TARGETS:+--target $KELVARO_TARGETS}
