#!/usr/bin/env bash
# Runs clang-tidy (the root's .clang-tidy) over the project's own sources with the build's
# compile_commands.json; non-zero on any finding. Arguments: folders to lint, default the
# libraries and the program (app base platform shell tray). A source whose inputs (its text,
# every project header it includes, its compile command and .clang-tidy) are unchanged since
# it last passed is not linted again: a stamp per compile command in <build>/lint/ remembers it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CINEVO_BUILD_DIR:-$root/build}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "lint: $db is missing: configure the build first" >&2
  exit 1
fi
tidy=$(command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "lint: clang-tidy is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
folders=("$@")
((${#folders[@]})) || folders=(app base platform shell tray)

stamps="$build/lint"
mkdir -p "$stamps"
# One line per source to lint: "<stamp file> <source>".
todo=$(python3 - "$root" "$build" "$db" "$stamps" "${folders[@]}" <<'PY'
import hashlib, json, os, shlex, subprocess, sys
root, build, db, stamps, *folders = sys.argv[1:]
tidy_config = open(os.path.join(root, ".clang-tidy"), "rb").read()
prefixes = [os.path.join(root, f.rstrip("/")) + "/" for f in folders]
for entry in json.load(open(db)):
    source = os.path.realpath(entry["file"])
    if not any(source.startswith(p) for p in prefixes) or source.startswith(build + "/"):
        continue
    command = entry.get("command") or " ".join(entry.get("arguments", []))
    args = shlex.split(command)
    obj = args[args.index("-o") + 1] if "-o" in args else ""
    digest = hashlib.sha256(tidy_config + command.encode())
    inputs = [source]
    if obj:
        deps = subprocess.run(["ninja", "-C", build, "-t", "deps", obj],
                              capture_output=True, text=True).stdout.splitlines()[1:]
        inputs += [d.strip() for d in deps if d.strip().startswith(root + "/")]
    for path in sorted(set(inputs)):
        digest.update(path.encode())
        try:
            digest.update(open(path, "rb").read())
        except OSError:
            digest.update(b"missing")
    # One stamp per compile command: a source built by several targets has one per target.
    stamp = os.path.join(stamps, hashlib.sha256((source + obj).encode()).hexdigest()[:16] + "-" +
                         digest.hexdigest()[:16])
    if not os.path.exists(stamp):
        print(stamp, source)
PY
)
if [ -z "$todo" ]; then
  echo "lint: nothing changed since the last clean run"
  exit 0
fi
count=$(wc -l <<<"$todo")
echo "lint: clang-tidy on $count source(s)"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
# Findings are errors; GCC's warning options that clang does not know are not findings.
printf '%s\n' "$todo" | xargs -P"$(nproc)" -L1 bash -c '
  logs=$1 tidy=$2 build=$3 stamp=$4 source=$5
  log=$logs/$(basename "$stamp").log
  if "$tidy" -p "$build" --quiet --warnings-as-errors="*" --extra-arg=-Wno-unknown-warning-option \
      "$source" >"$log" 2>&1; then
    rm -f "${stamp%-*}"-* && touch "$stamp"
  else
    cat "$log"; exit 1
  fi' lint "$logs" "$tidy" "$build" || status=1
if [ "$status" -ne 0 ]; then
  echo "lint: findings above (clang-tidy, .clang-tidy at the root)" >&2
fi
exit "$status"
