#!/usr/bin/env bash
# The alerting rules: promtool's syntax check and unit tests, the example
# configuration checked with the rules it loads, and every metric the rules
# name is one that korvel-server or korvel-relay writes.
set -euo pipefail
root=${1:?usage: prometheus_test.sh SOURCE_DIR}
dir=$root/deploy/prometheus

if ! command -v promtool >/dev/null; then
  echo "promtool is missing: install Debian's prometheus package (scripts/setup.sh does)" >&2
  exit 1
fi

promtool check rules "$dir/korvel.rules.yml"
promtool test rules "$dir/korvel.rules.test.yml"

# The example names credential files under /etc/prometheus; check it against
# stand-ins so that promtool also loads the rule file it names.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$dir/korvel.rules.yml" "$tmp/"
sed "s#/etc/prometheus/#$tmp/#g" "$dir/prometheus.example.yml" >"$tmp/prometheus.yml"
grep -o "$tmp/[a-z-]*" "$tmp/prometheus.yml" | sort -u | while read -r f; do echo token >"$f"; done
promtool check config "$tmp/prometheus.yml"

# Names the programs write: korvel_server_<family> in the server's metrics,
# korvel_relay_<family> and korvel_relay_mesh_<family> in the relay's.
known=$(
  {
    grep -oE 'Family\(out, "[a-z_]+"' "$root/pkg/server/metrics.cc" | sed -E 's/.*"([a-z_]+)"/korvel_server_\1/'
    grep -oE 'Family(Signed)?\(out, "[a-z_]+"' "$root/pkg/relay/prometheus.cc" | sed -E 's/.*"([a-z_]+)"/korvel_relay_\1/'
    grep -oE '^ +\{"[a-z_]+", "(gauge|counter)"' "$root/pkg/relay/prometheus.cc" | sed -E 's/^ +\{"([a-z_]+)".*/korvel_relay_mesh_\1/'
    grep -ohE 'korvel_(server|relay)_[a-z_]+' "$root/pkg/server/metrics.cc" "$root/pkg/relay/prometheus.cc"
  } | sort -u
)
used=$(grep -v '^ *#' "$dir/korvel.rules.yml" | grep -oE 'korvel_(server|relay)_[a-z_]+' | sort -u)
missing=$(comm -23 <(echo "$used") <(echo "$known"))
if [[ -n "$missing" ]]; then
  echo "korvel.rules.yml names metrics that neither program writes:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "prometheus rules: $(echo "$used" | wc -l) metric names, all written by the programs"
