#!/usr/bin/env bash
# Sets everything up, then starts the converter window. Files named as
# arguments are added to its list. Without a display it says so and shows
# the command-line converter instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TEXT'
There is no display here, so the Kelvaro window cannot open.
Convert from the command line instead, for example:

  build/bin/kelvaro-convert ~/Music/*.ogg                  # MP3 beside each source
  build/bin/kelvaro-convert --format flac --output ~/flac ~/Music/*.wav
  build/bin/kelvaro-convert --list-formats                 # every format and its alias

TEXT
  build/bin/kelvaro-convert --help >&2
  exit 1
fi
exec build/bin/kelvaro "$@"
