#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a normal build and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the test.
# A third build with ThreadSanitizer, without the window, runs the tests of everything else (port, link,
# simulator, service layer, CLI).
# Then builds the Debian package and checks it (as root also installing and purging it).
#
# Every stage runs even when an earlier one failed; the summary at the end has a line per stage and
# a last line "N passed, N failed" over all of them. The exit status is 0 only when nothing failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Tests run some programs as an ordinary user, who may not be able to read the checkout (a clone in /root).
chmod 755 "$work"
install -m 644 tests/lsan.supp "$work/lsan.supp"
install -m 644 tests/tsan.supp "$work/tsan.supp"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$work/tsan.supp"

summary=()
total_passed=0
total_failed=0
# count STAGE PASSED FAILED: adds a stage's counts to the summary.
count() {
  summary+=("$(printf '%-16s %s passed, %s failed' "$1:" "$2" "$3")")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
}
# counted STAGE STATUS "PASSED FAILED": a stage's counts as its runner printed them. A runner that failed
# without counting a failure, or printed no counts, adds one failure.
counted() {
  local passed=0 failed=0
  [ -n "$3" ] && read -r passed failed <<<"$3"
  if [ "$failed" -eq 0 ] && { [ "$2" -ne 0 ] || [ -z "$3" ]; }; then failed=1; fi
  count "$1" "$passed" "$failed"
}

for variant in normal sanitize thread; do
  if [ "$variant" = normal ]; then
    dir=build; options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  elif [ "$variant" = sanitize ]; then
    dir=build-sanitize; options=(-DCMAKE_BUILD_TYPE=Debug -DTRELVO_SANITIZE=ON)
  else
    dir=build-tsan; options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_TSAN=ON -DTRELVO_WINDOW=OFF)
  fi
  echo "== $variant build ($dir)"
  if ! { cmake -G Ninja -S . -B "$dir" "${options[@]}" >/dev/null && cmake --build "$dir" -j "$jobs"; }; then
    # A build that fails runs no test: it counts as one failure.
    count "$variant" 0 1
    continue
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$work/ctest.out"
  status=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 352"
  counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$work/ctest.out" |
           awk '{ print $2 - $1, $1 }')
  counted "$variant" "$status" "$counts"
done

echo "== Debian package"
if scripts/package.sh; then
  scripts/package-test.sh 2>&1 | tee "$work/package.out"
  status=${PIPESTATUS[0]}
  counts=$(sed -n 's/^package-test: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$work/package.out")
  counted package "$status" "$counts"
else
  count package 0 1
fi

echo "== Summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
