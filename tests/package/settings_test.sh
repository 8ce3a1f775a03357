#!/usr/bin/env bash
# The packaged environment files list every setting: each flag that the
# programs' --help prints, and each KORVEL_ variable that the code reads,
# appears in server.env or relay.env (commented out, with its default).
set -euo pipefail
usage="usage: settings_test.sh SOURCE_DIR KORVEL_SERVER KORVEL_RELAY"
root=${1:?$usage}
server=${2:?$usage}
relay=${3:?$usage}
server_env=$root/packaging/server/server.env
relay_env=$root/packaging/relay/relay.env
missing=0

flags_of() { "$1" --help 2>&1 | sed -nE 's/^  -{1,2}([a-z][a-z0-9-]*).*/\1/p' | grep -vx 'version'; }
check_flags() {
  local bin=$1 env=$2 n=0
  for f in $(flags_of "$bin"); do
    n=$((n + 1))
    if ! grep -qE -- "--$f([ =,]|$)" "$env"; then
      echo "$(basename "$env") does not mention --$f of $(basename "$bin")" >&2
      missing=1
    fi
  done
  ((n > 0)) || { echo "no flags read from $bin --help" >&2; exit 1; }
  echo "$(basename "$bin"): $n flags, all in $(basename "$env")"
}
check_flags "$server" "$server_env"
check_flags "$relay" "$relay_env"

vars=$(grep -rhoE '"KORVEL_[A-Z0-9_]+"' "$root/cmd" "$root/pkg" --include=*.cc --include=*.h --exclude=*_test.cc |
  tr -d '"' | grep -vE '^KORVEL_TEST_' | sort -u)
for v in $vars; do
  if ! grep -qE "^#$v=" "$server_env" "$relay_env"; then
    echo "no \"#$v=\" line in server.env or relay.env" >&2
    missing=1
  fi
done
echo "$(wc -w <<<"$vars") KORVEL_ variables read by the code, all listed"
exit $missing
