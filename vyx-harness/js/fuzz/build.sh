#!/usr/bin/env bash
# Builds and runs the lexer/parser fuzz target with clang's libFuzzer and AddressSanitizer.
# Usage: vyx-harness/js/fuzz/build.sh [seconds]   (default 180). Not run in CI.
# New inputs go to a scratch folder; the committed corpus stays small.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${TMPDIR:-/tmp}/vyx-js-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  $(pkg-config --cflags icu-uc) \
  "$here/parse_fuzz.cpp" "$root"/vyx-harness/js/{lexer,parser,value,number,thread}.cpp \
  "$root"/base/{utf8,text,error}.cpp \
  $(pkg-config --libs icu-uc) -lfmt -lpthread -o "$out/parse_fuzz"
cp -n "$here"/corpus/* "$out/corpus/" 2>/dev/null || true
ulimit -s 262144  # KiB: the stack a script thread gets
"$out/parse_fuzz" -max_total_time="${1:-180}" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  "$out/corpus" "$here/corpus"
