#!/usr/bin/env bash
# The unit and integration suites under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (a build each, of the test executables only), then every fuzz target for a
# short budget. Any sanitizer report fails the test it happened in; exits non-zero when a stage
# failed and names the stage and the tests.
#
#   tools/sanitize.sh [asan] [tsan] [fuzz]        (all three when none is named)
#
# Build folders: <build>-asan, <build>-tsan, <build>-fuzz next to the normal build folder
# ($CINEVO_BUILD_DIR, default build/). CINEVO_FUZZ_SECONDS: seconds per fuzz target (10).
# CINEVO_COMPILE_NICE: the niceness the builds (not the test runs) compile at, so that they only
# take the cores that the test runs beside them leave idle (tools/test.sh; default 0).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${CINEVO_BUILD_DIR:-$root/build}
jobs=$(nproc)
test_jobs=$jobs
stages=("$@")
((${#stages[@]})) || stages=(asan tsan fuzz)
supp="$root/tools/sanitize"

# Reports end the process with a non-zero status; stacks are symbolised from the debug info.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

banner() { printf '\n==== %s ====\n' "$*"; }

# configure_build DIR SANITIZERS: configures and builds the unit and integration executables.
configure_build() {
  local dir=$1 sanitizers=$2
  # -O1 keeps stacks readable and the build short; line tables (-g1) are all a report's stack
  # needs; full debug information only makes the build slower. Assertions stay on.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCINEVO_SANITIZE="$sanitizers" -DCINEVO_BENCH=OFF -DCINEVO_WERROR=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  nice -n "${CINEVO_COMPILE_NICE:-0}" cmake --build "$dir" --target cinevo_sanitize_tests -j"$jobs"
}

# run_suites DIR NAME: the unit and integration tests; on failure names each failed test with
# the first sanitizer line of its output.
run_suites() {
  local dir=$1 name=$2 junit="$1/sanitize-junit.xml"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs" -L '^(unit|integration)$' \
    --output-junit "$junit") || status=$?
  # An executable that was not built shows up as a placeholder test without labels.
  local unbuilt
  unbuilt=$(cd "$dir" && ctest -N | grep -oE '[A-Za-z0-9_]+_NOT_BUILT' | sed 's/_NOT_BUILT$//' | sort -u | tr '\n' ' ')
  [ -n "$unbuilt" ] && echo "$name: not built here (end-to-end or excluded): $unbuilt"
  if ((status)); then
    python3 - "$junit" "$name" <<'PY'
import re, sys, xml.etree.ElementTree as ET
path, name = sys.argv[1], sys.argv[2]
pattern = re.compile(r"(ERROR: (Address|Leak)Sanitizer.*|WARNING: ThreadSanitizer.*|"
                     r"ThreadSanitizer: .*|SUMMARY: \w+Sanitizer.*|.*runtime error: .*)")
try:
    cases = ET.parse(path).getroot().iter("testcase")
except (OSError, ET.ParseError):
    sys.exit(0)
for case in cases:
    if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
        out = "".join(e.text or "" for e in case.iter() if e.tag in ("system-out", "failure"))
        found = pattern.search(out)
        print(f"{name} FAILED: {case.get('name')}: "
              f"{found.group(0).strip() if found else 'test failure (no sanitizer report)'}")
PY
  fi
  return $status
}

stage_asan() {
  banner "AddressSanitizer + UndefinedBehaviorSanitizer: unit and integration suites"
  configure_build "$base-asan" address,undefined && run_suites "$base-asan" "ASan+UBSan"
}

stage_tsan() {
  banner "ThreadSanitizer: unit and integration suites"
  configure_build "$base-tsan" thread && run_suites "$base-tsan" "TSan"
}

stage_fuzz() {
  banner "libFuzzer (ASan + UBSan): every fuzz target for ${CINEVO_FUZZ_SECONDS:-10} s"
  # Each target runs for a fixed time, so they run at least two at a time.
  CINEVO_FUZZ_DIR="$base-fuzz" bash "$root/fuzz/run.sh" "${CINEVO_FUZZ_SECONDS:-10}" \
    "$((jobs > 2 ? jobs : 2))"
}

# The stages share nothing but the machine, so they run side by side, each with its share of
# the cores for its build; the output of each is kept and shown whole, in order, once all end.
# At least two jobs each: on a two-core machine the stage still building after the others have
# ended keeps both cores busy instead of one.
stage_jobs=$(( jobs / ${#stages[@]} ))
((stage_jobs >= 2)) || stage_jobs=2
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A pid
for s in "${stages[@]}"; do
  case "$s" in asan|tsan|fuzz) ;; *) echo "unknown stage: $s (asan, tsan, fuzz)" >&2; exit 2 ;; esac
done
for s in "${stages[@]}"; do
  (
    start=$SECONDS
    jobs=$stage_jobs
    if "stage_$s"; then status=passed; else status=FAILED; fi
    echo "$status ($((SECONDS - start)) s)" >"$logs/$s.result"
  ) >"$logs/$s.log" 2>&1 &
  pid[$s]=$!
done
failed=0
for s in "${stages[@]}"; do
  wait "${pid[$s]}" || true
  cat "$logs/$s.log"
  result=$(cat "$logs/$s.result" 2>/dev/null || echo "FAILED (ended early)")
  [[ $result == passed* ]] || failed=1
  printf '%s\n' "$result" >"$logs/$s.result"
done
banner "sanitizer stages (side by side)"
for s in "${stages[@]}"; do printf '%-5s %s\n' "$s" "$(cat "$logs/$s.result")"; done
exit $failed
