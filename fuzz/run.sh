#!/usr/bin/env bash
# Builds the updater's fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a
# number of seconds, a few at a time. Seed inputs are made here, with the minisign and zip
# tools. Prints each target's final figures; exits non-zero when a target found a crash
# (the input is kept in the work folder's artifacts/).
#
#   fuzz/run.sh [seconds-per-target=60] [targets-at-once=2] [target...]
#
# Work folder: $CINEVO_FUZZ_DIR (default: ${TMPDIR:-/tmp}/cinevo-fuzz); corpora stay there
# between runs. CINEVO_COMPILE_NICE: the niceness the build runs at (0).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
seconds=${1:-60}
parallel=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
((${#targets[@]})) || targets=(fuzz_manifest fuzz_version fuzz_minisign fuzz_zip fuzz_command_line)
work=${CINEVO_FUZZ_DIR:-${TMPDIR:-/tmp}/cinevo-fuzz}
build="$work/build"
mkdir -p "$work/artifacts" "$work/logs"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCINEVO_FUZZ=ON -DCINEVO_GTK=OFF -DCINEVO_TESTS=OFF -DCINEVO_BENCH=OFF >"$work/logs/cmake.log" 2>&1 \
  || { cat "$work/logs/cmake.log"; exit 1; }
nice -n "${CINEVO_COMPILE_NICE:-0}" ninja -C "$build" -j"$parallel" "${targets[@]}" >"$work/logs/build.log" 2>&1 \
  || { tail -60 "$work/logs/build.log"; exit 1; }

# Seeds.
seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_manifest,fuzz_version,fuzz_minisign,fuzz_zip,fuzz_command_line}
cat >"$seeds/fuzz_manifest/platforms.json" <<'JSON'
{"version": "v2.1.0", "notes": "n", "pub_date": "2024-05-01T12:30:00.5+02:00",
 "platforms": {"windows-x86_64-nsis": {"url": "https://r.example/a.exe", "signature": "c2ln"},
               "linux-x86_64": {"url": "https://r.example/a", "signature": "c2ln"}}}
JSON
echo '{"version": "2.0.7", "url": "https://r.example/a.zip", "signature": "c2ln", "platforms": null}' \
  >"$seeds/fuzz_manifest/flat.json"
echo '{"version": "1.0.0", "version": "1.0.0"}' >"$seeds/fuzz_manifest/duplicate.json"
printf '1.0.0-alpha.1+build.5\n1.0.0-alpha.beta' >"$seeds/fuzz_version/pre"
printf '2.0.6+001\n2.0.6+1' >"$seeds/fuzz_version/build"
printf '2024-02-29T23:59:60.123Z' >"$seeds/fuzz_version/date"
printf 'a\0b c\0\0C:\\My Files\\\0say "hi"\0a\\"b' >"$seeds/fuzz_command_line/args"
(
  cd "$seeds"
  echo "package" >pkg
  minisign -G -W -f -p k.pub -s k.key >/dev/null
  minisign -S -s k.key -m pkg -x pkg.sig -t "timestamp:1" >/dev/null
  minisign -S -l -s k.key -m pkg -x pkg.legacy -t "timestamp:1" >/dev/null
  cp k.pub pkg.sig pkg.legacy fuzz_minisign/
  { base64 -w0 k.pub; echo; base64 -w0 pkg.sig; } >fuzz_minisign/both-base64
  mkdir -p z/dir && echo text >z/readme.txt && printf 'MZ' >z/setup.exe && echo x >z/dir/a.msi
  ln -sf readme.txt z/link
  (cd z && zip -qr ../fuzz_zip/plain.zip readme.txt setup.exe dir && zip -qry ../fuzz_zip/link.zip link readme.txt)
  (cd z && zip -q0 ../fuzz_zip/stored.zip setup.exe)
  rm -rf z pkg pkg.* k.*
)

dict_for() { [ "$1" = fuzz_manifest ] && echo "-dict=$here/manifest.dict"; true; }
max_len_for() { case "$1" in fuzz_zip) echo 65536 ;; *) echo 8192 ;; esac; }

run_one() {
  local t=$1
  mkdir -p "$work/corpus/$t"
  "$build/fuzz/$t" "$work/corpus/$t" "$seeds/$t" $(dict_for "$t") \
    -max_total_time="$seconds" -max_len="$(max_len_for "$t")" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
    >"$work/logs/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "${names[$i]}: FAILED (log $work/logs/${names[$i]}.log, input in $work/artifacts/):"
    grep -m1 -B2 -A30 -E '==ERROR|runtime error|deadly signal|Test unit written|out-of-memory|timeout' \
      "$work/logs/${names[$i]}.log" || tail -40 "$work/logs/${names[$i]}.log"
  fi
done

printf '%-18s %8s %12s %8s %8s %8s %s\n' target seconds execs exec/s cov corpus crashes
for t in "${targets[@]}"; do
  log="$work/logs/$t.log"
  execs=$(grep -oE 'stat::number_of_executed_units:[[:space:]]*[0-9]+' "$log" | awk '{print $2}' | tail -1)
  rate=$(grep -oE 'stat::average_exec_per_sec:[[:space:]]*[0-9]+' "$log" | awk '{print $2}' | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  corp=$(ls "$work/corpus/$t" | wc -l)
  crashes=$(ls "$work/artifacts" | grep -c "^$t-" || true)
  printf '%-18s %8s %12s %8s %8s %8s %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "$corp" "$crashes"
done
exit $status
