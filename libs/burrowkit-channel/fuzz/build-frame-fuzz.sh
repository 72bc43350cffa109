#!/usr/bin/env bash
# Builds and runs the helper-channel frame targets, each for BURROWKIT_FUZZ_SECONDS
# (default 60): as g++ mutation runs that check the public readers against the frame
# core, then as clang libFuzzer targets over the frame core (corpus in
# <out>/corpus/<target>, seeded with valid frames). Both builds use AddressSanitizer and
# UndefinedBehaviorSanitizer; failing inputs go to <out>/artifacts/.
#   libs/burrowkit-channel/fuzz/build-frame-fuzz.sh [out-dir]   (default: build-fuzz/frames)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$(dirname "$here")
root=$(cd "$lib/../.." && pwd)
out=${1:-$root/build-fuzz/frames}
seconds=${BURROWKIT_FUZZ_SECONDS:-60}
mkdir -p "$out/artifacts"
includes=(-I"$lib/include" -I"$lib/src" -I"$root/libs/burrowkit-base/include")
status=0
for target in "$here"/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -DBURROWKIT_FRAME_FUZZ_MAIN \
    -DBURROWKIT_HELPER_AUTH_TOKEN='"burrowkit-helper-auth-v01"' "${includes[@]}" \
    "$target" "$lib"/src/*.cpp "$root/libs/burrowkit-base/src/os_error.cpp" \
    -o "$out/$name-mutate"
  BURROWKIT_FUZZ_SECONDS="$seconds" BURROWKIT_FUZZ_ARTIFACTS="$out/artifacts" \
    "$out/$name-mutate" || status=1

  if command -v clang++ >/dev/null; then
    clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -fno-omit-frame-pointer "${includes[@]}" "$target" "$lib/src/frame_core.cpp" \
      "$lib/src/helper_failure.cpp" -o "$out/$name"
    mkdir -p "$out/corpus/$name"
    "$out/$name-mutate" --write-seeds "$out/corpus/$name"
    "$out/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/artifacts/$name-" -print_final_stats=1 "$out/corpus/$name" \
      >"$out/$name.log" 2>&1 || status=1
    grep -E "^(stat::number_of_executed_units|stat::new_units_added|==.*ERROR)" \
      "$out/$name.log" | sed "s/^/$name: /" || true
  fi
done
exit "$status"
