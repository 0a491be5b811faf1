#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test in a
# plain build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build of the threaded tests, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${OX_FUZZ_SECONDS:-10}

bash scripts/setup.sh

# Optimised without debug info for the plain build (benchmarks are meaningful, the
# compile stays quick); line tables only for the sanitizer builds, enough for their
# stack traces. Assertions stay on everywhere.
plain_flags="-O2"
sanitizer_flags="-O1 -g1"

configure_and_build() {  # dir, flags, target, extra cmake args...
  local dir=$1 flags=$2 target=$3; shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}

echo "== plain build"
configure_and_build build "$plain_flags" all
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300 | tee ctest.log)

echo "== browser tests of the report schedule page (lighttpd, chromium)"
bash scripts/webui-test.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build-asan "$sanitizer_flags" all -DOX_SANITIZE=asan -DOX_BENCHMARKS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== ThreadSanitizer build (threaded tests)"
configure_and_build build-tsan "$sanitizer_flags" ox_threaded_tests -DOX_SANITIZE=tsan -DOX_BENCHMARKS=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600 -L threads)

echo "== fuzz targets, ${fuzz_seconds}s each"
configure_and_build build-fuzz "$sanitizer_flags" ox_fuzzers -DOX_FUZZ=ON -DOX_BENCHMARKS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fuzz_failed=0
fuzz_passed=0
while read -r binary corpus; do
  [[ -n "$binary" ]] || continue
  name=$(basename "$binary")
  work=$(mktemp -d)
  seeds=()
  [[ -n "${corpus:-}" && -d "$root/$corpus" ]] && seeds=("$root/$corpus")
  if (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$binary" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" "${seeds[@]}" >"$work/log" 2>&1); then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs)"
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz $name: FAILED"; tail -40 "$work/log"
    fuzz_failed=$((fuzz_failed + 1))
  fi
  rm -rf "$work"
done < build-fuzz/fuzzers.txt
echo "fuzz: ${fuzz_passed} passed, ${fuzz_failed} failed"
[[ $fuzz_failed -eq 0 ]]

echo "== plain build summary"
grep -E 'tests passed|tests failed|Total Test time' build/ctest.log
