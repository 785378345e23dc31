#!/usr/bin/env bash
# Builds the libFuzzer targets of this folder with Debian's clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer; clang 14 cannot compile base/context.cpp) and runs them. Not run in CI.
#
#   testing/fuzz/run.sh build                    configure and build build-fuzz/ (JOBS=4 by default)
#   testing/fuzz/run.sh run SECONDS [TARGET...]  run each target (all by default) for SECONDS
#
# Targets: json chunk_scan stream_reader recovery sse mcp_protocol image. Inputs found while running
# go to a scratch folder ($TMPDIR/vyx-fuzz/TARGET); the committed seeds in corpus/TARGET stay
# small. Each run ends with libFuzzer's "Done N runs in S second(s)" line; a finding stops the run
# with the crashing input written to the working folder (crash-*, leak-*, timeout-*).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VYX_FUZZ_BUILD:-$root/build-fuzz}
all=(json chunk_scan stream_reader recovery sse mcp_protocol image)

install_compiler() {
  local missing=()
  for p in clang-16 libclang-rt-16-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_targets() {
  install_compiler
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$build" -j"${JOBS:-4}" --target fuzz_targets
}

run_target() {
  local target=$1 seconds=$2
  local scratch=${TMPDIR:-/tmp}/vyx-fuzz/$target max_len=4096
  case $target in
    recovery) max_len=2048 ;;   # every input runs the whole-text reference once per piece
    image) max_len=32768 ;;
  esac
  mkdir -p "$scratch"
  echo "== $target: ${seconds}s"
  "$build/testing/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
    -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 "$scratch" "$here/corpus/$target"
}

case ${1:-} in
  build) build_targets ;;
  run)
    seconds=${2:?seconds per target}
    shift 2
    targets=("$@")
    ((${#targets[@]})) || targets=("${all[@]}")
    for t in "${targets[@]}"; do run_target "$t" "$seconds"; done
    ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
