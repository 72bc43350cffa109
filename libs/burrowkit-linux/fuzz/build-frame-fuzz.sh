#!/usr/bin/env bash
# Builds the helper-channel frame targets as g++ AddressSanitizer+UndefinedBehaviorSanitizer
# mutation runs and runs each for BURROWKIT_FUZZ_SECONDS (default 60).
#   libs/burrowkit-linux/fuzz/build-frame-fuzz.sh [out-dir]   (default: build-fuzz/frames)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$(dirname "$here")
root=$(cd "$lib/../.." && pwd)
out=${1:-$root/build-fuzz/frames}
mkdir -p "$out/artifacts"
flags=(-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -DBURROWKIT_FRAME_FUZZ_MAIN
       -DBURROWKIT_HELPER_AUTH_TOKEN='"burrowkit-helper-auth-v01"'
       -I"$lib/include" -I"$lib/src/channel" -I"$root/libs/burrowkit-base/include")
sources=("$lib"/src/channel/*.cpp "$root/libs/burrowkit-base/src/os_error.cpp")
status=0
for target in "$here"/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  g++ "${flags[@]}" "$target" "${sources[@]}" -o "$out/$name"
  BURROWKIT_FUZZ_ARTIFACTS="$out/artifacts" "$out/$name" || status=1
done
exit "$status"
