#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (build-fuzz/, apart from
# the main g++ build) and runs each for SECONDS (default 60): the option-text
# parser, then opening and converting mutated media, to audio and to video. The seed corpus is made
# at run time by the project's own media generator; what the fuzzers learn
# stays in build-fuzz/corpus/ for the next run, crashes in build-fuzz/findings/.
#   bash scripts/fuzz.sh [SECONDS]
# A finding is replayed with: build-fuzz/bin/convert_fuzzer build-fuzz/findings/FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
# A fixed seed (KELVARO_FUZZ_SEED) replays the same mutations, as CI does; 0 picks a new one.
seed="${KELVARO_FUZZ_SEED:-0}"
packages=(clang libclang-rt-14-dev cmake ninja-build pkg-config
          libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libavfilter-dev libswresample-dev)
bash scripts/install-packages.sh "${packages[@]}"

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
cmake --build "$build" -j "$(nproc)"

corpus="$build/corpus"
mkdir -p "$corpus/options" "$corpus/media" "$corpus/video" "$build/findings"
# The seeds need no leak check; the generator is not under test here.
ASAN_OPTIONS=detect_leaks=0 "$build/bin/make_fuzz_seeds" "$corpus/media-seeds" "$corpus/option-seeds" "$corpus/video-seeds"

run() {
  local target="$1"
  shift
  echo "== $target for ${seconds}s"
  "$build/bin/$target" -max_total_time="$seconds" -seed="$seed" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$@"
}
run option_text_fuzzer -max_len=2048 "$corpus/options" "$corpus/option-seeds"
run convert_fuzzer -max_len=65536 "$corpus/media" "$corpus/media-seeds"
run video_convert_fuzzer -max_len=65536 "$corpus/video" "$corpus/video-seeds"
