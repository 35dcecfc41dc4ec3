#!/usr/bin/env bash
# Sets everything up, then starts the converter. Arguments go to the
# command-line converter; without any it shows its help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build >&2
if [ $# -eq 0 ]; then set -- --help; fi
exec build/bin/kelvaro-convert "$@"
