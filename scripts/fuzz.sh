#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan in
# build-fuzz/ and runs each for the given time, one after the other.
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET] [TARGET...]
#
# TARGET is a name under fuzz/ (policy, routes, ...); none means all of them.
# New inputs go to $FUZZ_WORK/corpus/<target>/ (default build-fuzz/work), not
# to the committed corpus; crashes go to $FUZZ_WORK/crashes/<target>/ and the
# run stops at the first one. Each run's log is $FUZZ_WORK/<target>.log and
# its last status line (exec/s, cov:) is printed at the end. FUZZ_BUILD
# names another build folder; JOBS the build's parallel jobs (default 1).
set -euo pipefail

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac

SECONDS_PER_TARGET=${1:-60}
shift || true
if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || ((SECONDS_PER_TARGET == 0)); then
  echo "fuzz: seconds per target must be a positive whole number, got '$SECONDS_PER_TARGET' (see --help)" >&2
  exit 2
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
WORK=${FUZZ_WORK:-$BUILD/work}
JOBS=${JOBS:-1}

ALL=()
for f in "$ROOT"/fuzz/*_fuzz.cc; do
  n=$(basename "$f" _fuzz.cc)
  ALL+=("$n")
done
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
  [[ -f "$ROOT/fuzz/${t}_fuzz.cc" ]] || { echo "fuzz: no target '$t'; the targets are: ${ALL[*]}" >&2; exit 2; }
done

command -v clang++-16 >/dev/null || { echo "fuzz: clang++-16 is missing; run scripts/setup_fuzz.sh first" >&2; exit 1; }

if [[ ! -f "$BUILD/build.ninja" ]]; then
  CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKORVEL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
BUILD_TARGETS=()
for t in "${TARGETS[@]}"; do BUILD_TARGETS+=("${t}_fuzz"); done
CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1 nice -n 10 cmake --build "$BUILD" -j "$JOBS" --target "${BUILD_TARGETS[@]}"

mkdir -p "$WORK"
SUMMARY=()
status=0
for t in "${TARGETS[@]}"; do
  mkdir -p "$WORK/corpus/$t" "$WORK/crashes/$t"
  log="$WORK/$t.log"
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s (log $log)" >&2
  # The first folder receives new inputs; the committed seeds are read only.
  rc=0
  nice -n 19 "$BUILD/fuzz/${t}_fuzz" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$WORK/crashes/$t/" -max_len=4096 -timeout=10 \
    "$WORK/corpus/$t" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  SUMMARY+=("$t: rc=$rc ${last}")
  if ((rc != 0)); then
    status=1
    echo "fuzz: $t found a failure; reproducer in $WORK/crashes/$t/, details in $log" >&2
  fi
done
printf '%s\n' "${SUMMARY[@]}"
exit $status
