#!/usr/bin/env bash
# Builds the libFuzzer targets of this folder with Debian's clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer; clang 14 cannot compile base/context.cpp) and runs them.
#
#   testing/fuzz/run.sh build                    configure and build build-fuzz/ (JOBS=4 by default)
#   testing/fuzz/run.sh run SECONDS [TARGET...]  run each target (all by default) for SECONDS
#   testing/fuzz/run.sh check TARGET             a short run from the seeds, the same every time
#   testing/fuzz/run.sh test                     build, then every check through CTest (CI)
#
# Targets: every *_fuzz.cpp of this folder, named without the ending. Inputs found while running go
# to a scratch folder ($TMPDIR/vyx-fuzz/TARGET); the committed seeds in corpus/TARGET stay small.
# Each run ends with libFuzzer's "Done N runs in S second(s)" line; a finding stops the run with the
# crashing input written to the working folder (crash-*, leak-*, timeout-*).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VYX_FUZZ_BUILD:-$root/build-fuzz}
all=()
for f in "$here"/*_fuzz.cpp; do
  f=${f##*/}
  all+=("${f%_fuzz.cpp}")
done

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
  # -O1 and line tables only: the sanitizers' usual build, quicker to compile and link than -O2 -g
  # while a finding's stack still names files and lines.
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # No precompiled header: clang is handed it as "-Xclang -include-pch -Xclang /abs/path", which
  # the compiler cache cannot make relative, so every file of a clone at another path (each CI
  # run) would miss; without it a clone hits like the main build does.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_FUZZ=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$build" -j"${JOBS:-4}" --target fuzz_targets
}

# The script parser recurses once per nesting level, as deep as script threads' stacks allow.
stack_for() {
  [[ $1 == js_parse ]] && ulimit -s 262144  # KiB: the stack a script thread gets
  return 0
}

max_len() {
  case $1 in
    display) echo 2048 ;;   # every input runs the whole-text reference once per piece
    image) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

run_target() {
  local target=$1 seconds=$2
  local scratch=${TMPDIR:-/tmp}/vyx-fuzz/$target
  mkdir -p "$scratch" "$here/corpus/$target"
  echo "== $target: ${seconds}s"
  stack_for "$target"
  "$build/testing/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20 \
    -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 "$scratch" "$here/corpus/$target"
}

# Every seed, then a fixed number of inputs made from them with a fixed random seed: seconds per
# target, and the same inputs on every run, so that a failure here is a finding, never chance.
check_target() {
  local target=$1 runs=2000
  case $target in
    display | image) runs=300 ;;  # the slowest per input
  esac
  local scratch=${VYX_FUZZ_SCRATCH:-${TMPDIR:-/tmp}/vyx-fuzz-check}/$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  local seeds=()
  [[ -d $here/corpus/$target ]] && seeds=("$here/corpus/$target")
  cd "$scratch"  # a finding's input is written here
  stack_for "$target"
  "$build/testing/fuzz/${target}_fuzz" -seed=1 -runs="$runs" -max_len="$(max_len "$target")" -timeout=60 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 "$scratch" "${seeds[@]}"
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
  check) check_target "${2:?target}" ;;
  test)
    build_targets
    ctest --test-dir "$build" -R '^fuzz\.' --output-on-failure -j "${JOBS:-4}"
    ;;
  *) sed -n '2,13p' "$0"; exit 2 ;;
esac
