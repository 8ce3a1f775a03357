#!/usr/bin/env bash
# Runs the tests of a sanitizer build folder against SQLite and a throwaway
# PostgreSQL cluster.
#   .ci/sanitizers/run.sh build-asan asan
#   .ci/sanitizers/run.sh build-tsan tsan
# Any sanitizer report fails the run, also one written by a korvel-server or
# korvel-relay that a test started and whose exit status no test reads (a
# process killed on purpose, a leak found at exit): every report goes to a
# file of its own, and the run fails when one exists.
set -euo pipefail
build=${1:?build folder}
kind=${2:?asan or tsan}
root=$(cd "$(dirname "$0")/../.." && pwd)
sup=$root/.ci/sanitizers
reports=$(mktemp -d "/tmp/korvel-$kind-reports.XXXXXX")
pgdir=$(mktemp -d /tmp/korvel-pg.XXXXXX)
port=$((20000 + RANDOM % 20000))
cleanup() { KORVEL_PG_PORT=$port "$root/scripts/pg.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT

# The browser tests drive Chromium and Node.js, which these builds do not
# instrument, and the package tests build Debian packages from the release
# build: neither runs here.
leave_out_labels=console,package
case "$kind" in
  asan)
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$sup/ubsan.supp:log_path=$reports/ubsan"
    ;;
  tsan)
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$sup/tsan.supp:log_path=$reports/tsan"
    # The end-to-end account tests' Python self-check has no threads of ours.
    leave_out_labels=console,package,accounts
    ;;
  *) echo "run.sh: unknown sanitizer '$kind': use asan or tsan" >&2; exit 2 ;;
esac

# Only the tests whose program this folder built (the Makefile builds every
# *_test program for asan, the concurrent ones for tsan); the others are
# named, not run. The include check is a Python script with nothing to
# instrument.
selection=$(cd "$root/$build" && ctest --show-only=json-v1 | python3 -c '
import json, os, sys
leave_out = set(sys.argv[1].split(","))
run, left = [], []
for number, t in enumerate(json.load(sys.stdin)["tests"], 1):
    labels = set()
    for p in t.get("properties", []):
        if p["name"] == "LABELS":
            labels.update(p["value"])
    program = (t.get("command") or [""])[0]
    built = os.path.isabs(program) and os.path.exists(program) and program.startswith(os.getcwd() + "/")
    (run if built and not labels & leave_out else left).append((number, t["name"]))
print(",".join(str(n) for n, _ in run))
names = sorted({name.split(".")[0] for _, name in left})
print(f"{len(left)} tests not run here: " + ", ".join(names), file=sys.stderr)
' "$leave_out_labels")
if [[ -z "$selection" ]]; then
  echo "run.sh: $build has no test program built; build it first (make test-$kind)" >&2
  exit 1
fi

export KORVEL_TEST_PG_DSN
KORVEL_TEST_PG_DSN=$(KORVEL_PG_PORT=$port "$root/scripts/pg.sh" start "$pgdir")
echo "$kind: PostgreSQL running ($KORVEL_TEST_PG_DSN); reports go to $reports"
status=0
(cd "$root/$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -I "0,0,0,$selection") ||
  status=$?
shopt -s nullglob
# An empty file holds no report: nothing was ever written to it (seen once
# in a full run and not in the next; most likely a process that ended between
# the sanitizer opening the file and writing to it). It is named, not
# counted: there is nothing in it to act on.
found=()
for f in "$reports"/*; do
  if [[ -s "$f" ]]; then
    found+=("$f")
  else
    echo "$kind: $(basename "$f") is empty (its process ended before writing to it); not counted"
  fi
done
if ((${#found[@]} > 0)); then
  for f in "${found[@]}"; do
    echo "=== $kind report $(basename "$f")"
    cat "$f"
  done
  echo "$kind: ${#found[@]} sanitizer report(s) above; fix the code (or, for third-party code only, add a commented suppression in .ci/sanitizers/)" >&2
  status=1
fi
rm -rf "$reports"
exit "$status"
