#!/usr/bin/env bash
# Runs every test of a build folder against SQLite and a throwaway
# PostgreSQL cluster that this script starts and stops.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
pgdir=$(mktemp -d /tmp/korvel-pg.XXXXXX)
port=$((20000 + RANDOM % 20000))
cleanup() { KORVEL_PG_PORT=$port "$root/scripts/pg.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
export KORVEL_TEST_PG_DSN
KORVEL_TEST_PG_DSN=$(KORVEL_PG_PORT=$port "$root/scripts/pg.sh" start "$pgdir")
echo "test: PostgreSQL running ($KORVEL_TEST_PG_DSN)"
cd "$root/$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
