#!/usr/bin/env bash
# The Debian packages, end to end on this machine: cpack builds them from the
# build folder (and the same binaries once more under a lower version),
# lintian finds no error and no warning that is not overridden, the lower
# version installs, the real one upgrades it without a prompt and keeps the
# administrator's settings, both programs answer --version, the units pass
# systemd-analyze verify and score in the "OK" band of systemd-analyze
# security, and purge removes everything but the state directories, which go
# only when KORVEL_PURGE_STATE=yes asks for it.
#
# Needs root (dpkg -i). Exits 77 (skipped) when not root or when the build is
# instrumented (sanitizers), where a package makes no sense.
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR VERSION}" && pwd)
version=${2:?usage: package_test.sh BUILD_DIR VERSION}
lower="${version}~rc0"
packages=(korvel-server korvel-relay)
marker=/var/lib/dpkg/korvel-package-test

fail() {
  echo "package test: $*" >&2
  exit 1
}
step() { echo "== $*"; }

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: skipped, it installs packages and needs root" >&2
  exit 77
fi
if grep -qE '^KORVEL_SANITIZE(_THREAD)?:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "package test: skipped, this build is instrumented with sanitizers" >&2
  exit 77
fi
for tool in cpack dpkg lintian systemd-analyze help2man dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done

# One run at a time on this machine, whichever build folder it comes from:
# dpkg has one database.
lockdir=/run/lock
[[ -d $lockdir ]] || lockdir=/tmp
exec 9>"$lockdir/korvel-package-test.lock"
flock 9

# A package installed by someone else is left alone; one left by an earlier,
# interrupted run of this test is purged.
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  if [[ -n $status && $status != not-installed ]]; then
    [[ -e $marker ]] || fail "$p is installed on this machine, not by this test; remove it (dpkg --purge $p) to run the test"
    KORVEL_PURGE_STATE=yes dpkg --purge "$p" >/dev/null
  fi
done
touch "$marker"

tmp=$(mktemp -d /tmp/korvel-package.XXXXXX)
cleanup() {
  local rc=$?
  for p in "${packages[@]}"; do
    KORVEL_PURGE_STATE=yes dpkg --purge "$p" >/dev/null 2>&1 || true
  done
  rm -f "$marker"
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT

step "cpack: $version and $lower"
# cpack writes the packages to packages/ under its working directory.
mkdir "$tmp/new" "$tmp/old"
(cd "$tmp/new" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/new" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
(cd "$tmp/old" && KORVEL_PACKAGE_VERSION=$lower cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/old" \
  >"$tmp/cpack-old.log" 2>&1) || { cat "$tmp/cpack-old.log"; fail "cpack (lower version) failed"; }
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  for f in "$tmp/new/packages/${p}_${version}_$arch.deb" "$tmp/old/packages/${p}_${lower}_$arch.deb"; do
    [[ -f $f ]] || fail "cpack made no $f (made: $(ls "$tmp"/*/packages))"
  done
done
new() { echo "$tmp/new/packages/${1}_${version}_$arch.deb"; }
old() { echo "$tmp/old/packages/${1}_${lower}_$arch.deb"; }

step "control fields"
for p in "${packages[@]}"; do
  dpkg-deb --field "$(new "$p")" Package Version Depends
  depends=$(dpkg-deb --field "$(new "$p")" Depends)
  # Computed from the binary's libraries: the C and C++ runtimes at least.
  [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "$p: Depends lacks the shared libraries: $depends"
  contents=$(dpkg-deb --contents "$(new "$p")")
  for want in "./usr/bin/$p" "./usr/share/man/man8/$p.8.gz" "./usr/share/doc/$p/copyright" \
    "./usr/share/doc/$p/changelog.gz" "./lib/systemd/system/$p.service"; do
    grep -q " $want\$" <<<"$contents" || fail "$p lacks $want"
  done
  env=/etc/korvel/${p#korvel-}.env
  grep -qE "^-rw-r----- root/root .* \.$env\$" <<<"$contents" || fail "$p: $env is not root's, mode 0640"
  [[ $(dpkg-deb --ctrl-tarfile "$(new "$p")" | tar -xO ./conffiles) == "$env" ]] || fail "$p: $env is not a conffile"
done

step "lintian"
lintian --fail-on error,warning --info "$(new korvel-server)" "$(new korvel-relay)" | tee "$tmp/lintian.log"
echo "lintian: no errors, no warnings without an override; the overrides:"
# (--show-overrides makes this lintian exit 2 whatever it finds: list them apart.)
lintian --show-overrides "$(new korvel-server)" "$(new korvel-relay)" 2>/dev/null | grep '^O: ' || true

step "install $lower"
dpkg -i "$(old korvel-server)" "$(old korvel-relay)" </dev/null
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Version} ${db:Status-Status}' "$p") == "$lower installed" ]] || fail "$p $lower not installed"
done
getent passwd korvel >/dev/null || fail "no user korvel"
getent passwd korvel-relay >/dev/null || fail "no user korvel-relay"
[[ $(stat -c '%U:%G %a' /var/lib/korvel) == "korvel:korvel 700" ]] || fail "/var/lib/korvel: $(stat -c '%U:%G %a' /var/lib/korvel)"
[[ $(stat -c '%U:%G %a' /var/lib/korvel-relay) == "korvel-relay:korvel-relay 700" ]] || fail "/var/lib/korvel-relay: $(stat -c '%U:%G %a' /var/lib/korvel-relay)"
[[ $(stat -c '%U:%G %a' /etc/korvel/server.env) == "root:root 640" ]] || fail "/etc/korvel/server.env: $(stat -c '%U:%G %a' /etc/korvel/server.env)"
# Every line of the environment files is a comment or blank.
for f in /etc/korvel/server.env /etc/korvel/relay.env; do
  if grep -vnE '^(#.*)?$' "$f"; then fail "$f sets something; every setting should be commented out"; fi
done

# The administrator's settings and data, which the upgrade must keep.
echo 'KORVEL_METRICS_TOKEN=kept-across-upgrades' >>/etc/korvel/server.env
echo 'KORVEL_RELAY_SECRET=kept-across-upgrades' >>/etc/korvel/relay.env
install -o korvel -g korvel -m 0600 /dev/null /var/lib/korvel/korvel.db
echo '{}' | install -o korvel-relay -g korvel-relay -m 0600 /dev/stdin /var/lib/korvel-relay/usage.json

step "upgrade to $version"
timeout 300 dpkg -i "$(new korvel-server)" "$(new korvel-relay)" </dev/null
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Version} ${db:Status-Status}' "$p") == "$version installed" ]] || fail "$p not upgraded to $version"
done
grep -qx 'KORVEL_METRICS_TOKEN=kept-across-upgrades' /etc/korvel/server.env || fail "the upgrade lost the edit of server.env"
grep -qx 'KORVEL_RELAY_SECRET=kept-across-upgrades' /etc/korvel/relay.env || fail "the upgrade lost the edit of relay.env"
[[ -f /var/lib/korvel/korvel.db && -f /var/lib/korvel-relay/usage.json ]] || fail "the upgrade lost the state"
if ls /etc/korvel/*.dpkg-* 2>/dev/null; then fail "the upgrade left conffile copies behind"; fi

step "--version"
for p in "${packages[@]}"; do
  out=$("/usr/bin/$p" --version)
  echo "$out"
  [[ $out == "$p $version"* ]] || fail "$p --version printed \"$out\", want \"$p $version ...\""
  man -w "$p" >/dev/null 2>&1 || [[ -f /usr/share/man/man8/$p.8.gz ]] || fail "no man page for $p"
done
# The man page is the --help text.
zcat /usr/share/man/man8/korvel-server.8.gz | grep -q -- 'register\\-burst' || fail "the man page lacks --register-burst"
zcat /usr/share/man/man8/korvel-relay.8.gz | grep -q -- 'mesh\\-quota\\-bytes' || fail "the man page lacks --mesh-quota-bytes"

step "systemd-analyze verify"
units=(/lib/systemd/system/korvel-server.service /lib/systemd/system/korvel-server.socket
  /lib/systemd/system/korvel-relay.service)
# man: is checked against the installed man pages, which is the point of
# Documentation=; everything else it reports is a fault of the units.
if ! systemd-analyze verify "${units[@]}" >"$tmp/verify.log" 2>&1 || [[ -s $tmp/verify.log ]]; then
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify reported problems"
fi
echo "verify: no findings"

step "systemd-analyze security"
for unit in korvel-server.service korvel-relay.service; do
  systemd-analyze security --offline=true "/lib/systemd/system/$unit" >"$tmp/security.log" 2>&1 || true
  line=$(grep 'Overall exposure level' "$tmp/security.log") || { cat "$tmp/security.log" >&2; fail "no score for $unit"; }
  echo "$line"
  band=$(awk '{print $(NF-1)}' <<<"$line")
  [[ $band == OK || $band == SAFE || $band == PERFECT ]] || {
    cat "$tmp/security.log" >&2
    fail "$unit scores $band; keep it in the OK band or better"
  }
done

step "purge"
timeout 300 dpkg --purge korvel-server korvel-relay </dev/null 2>&1 | tee "$tmp/purge.log"
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ -z $status || $status == not-installed ]] || fail "$p is $status after the purge"
  [[ ! -e /usr/bin/$p ]] || fail "/usr/bin/$p survived the purge"
  [[ ! -e /lib/systemd/system/$p.service ]] || fail "$p.service survived the purge"
done
[[ ! -e /etc/korvel ]] || fail "/etc/korvel survived the purge: $(ls -A /etc/korvel)"
[[ -f /var/lib/korvel/korvel.db ]] || fail "purge removed the database without being asked"
[[ -f /var/lib/korvel-relay/usage.json ]] || fail "purge removed the relay's usage without being asked"
grep -q 'kept /var/lib/korvel ' "$tmp/purge.log" || fail "purge did not say that it kept /var/lib/korvel"

step "purge with KORVEL_PURGE_STATE=yes"
dpkg -i "$(new korvel-server)" "$(new korvel-relay)" </dev/null >/dev/null
[[ -f /var/lib/korvel/korvel.db ]] || fail "a reinstall lost the kept database"
KORVEL_PURGE_STATE=yes timeout 300 dpkg --purge korvel-server korvel-relay </dev/null
[[ ! -e /var/lib/korvel && ! -e /var/lib/korvel-relay ]] || fail "KORVEL_PURGE_STATE=yes left the state directories"

echo "package test: passed"
