#!/usr/bin/env bash
# The amd64 package under a real systemd: a Debian 12 tree booted with systemd-nspawn --boot, on
# a private network (loopback only), with the site around the gate inside it (fake-site: backend,
# update server and card reader) and a stand-in GPIO chip preloaded into the gate. It shows that
# the gate recovers by itself:
#   - the unit is active only once the gate said READY: its local API answers at once;
#   - a gate that hangs (SIGSTOP) misses its watchdog pings and is started again;
#   - an update to a build that exits at once, and one to a file that cannot be executed, each
#     end with the previous build serving again, and a record of why;
#   - the update command refuses another document on the same update host;
#   - systemctl stop during a card charge lets the charge be recorded before the process ends,
#     within the unit's TimeoutStopSec.
#
# Usage: systemd_test.sh <manless_*_amd64.deb> <folder of fake-site and fake-gpiod.so>
# The debootstrapped base and the base with the package's dependencies are kept in
# build/chroot-cache/ for later runs.
set -euo pipefail
deb="$(realpath "$1")"
fakes="$(realpath "$2")"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fail() {
  echo "systemd_test: $*" >&2
  if [[ -n "${init:-}" ]]; then
    echo "--- the gate's journal" >&2
    # Less the card reader's polling, which fills it.
    in_container journalctl -u manless --no-pager | grep -v 'check balance error\|STI\|readcard' \
      | tail -n 60 >&2 || true
  fi
  exit 1
}

# A command that fails outside a check still says where.
trap 'echo "systemd_test: failed at line ${LINENO}" >&2' ERR

work=$(mktemp -d)
nspawn=""
cleanup() {
  if [[ -n "${nspawn}" ]] && kill -0 "${nspawn}" 2>/dev/null; then
    # nspawn shuts the container down in order on SIGTERM; a container that does not is killed.
    kill -TERM "${nspawn}" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "${nspawn}" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "${nspawn}" 2>/dev/null || true
    wait "${nspawn}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT
root="${work}/root"

base=$("${repo}/tests/packaging/bookworm_base.sh")
cache="${base%/*}"
in_root() { chroot "${root}" env -i DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# The base with the package's dependencies, kept per set of dependencies: the container's network
# reaches no registry.
depends=$(dpkg-deb --field "${deb}" Depends)
withdeps="${cache}/bookworm-deps-$(echo "${depends}" | sha256sum | cut -c1-16).tar"
mkdir "${root}"
if [[ -f "${withdeps}" ]]; then
  tar -C "${root}" -xf "${withdeps}"
else
  echo "--- the package's dependencies (kept in ${withdeps})"
  # Only the newest set is kept: each is half a gigabyte.
  rm -f "${cache}"/bookworm-deps-*.tar
  tar -C "${root}" -xf "${base}"
  cp /etc/resolv.conf "${root}/etc/resolv.conf"
  in_root apt-get -q -y -o Dpkg::Use-Pty=0 update >/dev/null
  in_root apt-get -q -y --no-install-recommends -o Dpkg::Use-Pty=0 satisfy "${depends}" >/dev/null
  in_root apt-get clean
  tar -C "${root}" -cf "${withdeps}.part" . && mv "${withdeps}.part" "${withdeps}"
fi

echo "--- install"
cp "${deb}" "${root}/tmp/manless.deb"
in_root dpkg -i /tmp/manless.deb >/dev/null
install -m 0755 "${fakes}/fake-site" "${root}/usr/local/bin/fake-site"
install -m 0644 "${fakes}/fake-gpiod.so" "${root}/usr/local/lib/fake-gpiod.so"
# The site listens on port 80 of the container's loopback, where the gate's connectivity check
# (connectivitycheck.gstatic.com, the build's default) also lands.
site=http://127.0.0.1:80
echo "127.0.0.1 connectivitycheck.gstatic.com" >>"${root}/etc/hosts"
# It runs as the gate's user, whose card reader's pseudo-terminal is then the gate's to open.
cat >"${root}/etc/systemd/system/fake-site.service" <<EOF
[Service]
ExecStart=/usr/local/bin/fake-site 127.0.0.1:80
User=orn
AmbientCapabilities=CAP_NET_BIND_SERVICE
EOF
mkdir -p "${root}/etc/systemd/system/manless.service.d"
# The stand-in GPIO chip, and the card reader's pseudo-terminal, which the unit's device list
# leaves out. The gate is started by the test, not at boot.
cat >"${root}/etc/systemd/system/manless.service.d/test.conf" <<EOF
[Unit]
Requires=fake-site.service
After=fake-site.service
[Service]
Environment=LD_PRELOAD=/usr/local/lib/fake-gpiod.so
DeviceAllow=char-pts rw
EOF
rm -f "${root}/etc/systemd/system/multi-user.target.wants/manless.service"
sed -i -e "s|^base_url: .*|base_url: \"${site}\"|" -e 's|^gate: .*|gate: "G1"|' \
  "${root}/etc/manless/config.yaml"

echo "--- boot"
systemd-nspawn --register=no --keep-unit --private-network --console=read-only -D "${root}" -b \
  </dev/null >"${work}/console.log" 2>&1 &
nspawn=$!
# The container's systemd: the child of nspawn that is PID 1 of its own PID namespace (nspawn's
# first child is a helper that ends once it has started it).
init=""
for _ in $(seq 200); do
  for p in $(cat "/proc/${nspawn}/task/${nspawn}/children" 2>/dev/null); do
    if [[ "$(awk '/^NSpid:/{print $NF}' "/proc/${p}/status" 2>/dev/null)" == 1 ]]; then init=${p}; fi
  done
  [[ -n "${init}" ]] && break
  sleep 0.1
done
[[ -n "${init}" ]] || { cat "${work}/console.log"; fail "the container did not start"; }
in_container() { nsenter -t "${init}" -m -u -i -n -p "$@"; }
# Requests from the host into the container's network (the host's curl, the container's loopback).
http() { nsenter -t "${init}" -n curl -sS --max-time 10 "$@"; }
state=""
for _ in $(seq 120); do
  state=$(in_container systemctl is-system-running 2>/dev/null) || true
  [[ "${state}" == running || "${state}" == degraded ]] && break
  sleep 0.5
done
[[ "${state}" == running || "${state}" == degraded ]] || { cat "${work}/console.log"; fail "no boot: ${state}"; }

# The gate's journal (read whole: grep -q would end journalctl early, a failure under pipefail).
journal() { in_container journalctl -u manless --no-pager; }
main_pid() { in_container systemctl show -p MainPID --value manless; }
version() { http "http://127.0.0.1:8080/api/v1/gate/version"; }
# Waits up to $1 seconds for the gate's API to answer with a main process other than $2.
serving_again() {
  local limit=$1 old=$2
  for _ in $(seq $((limit * 2))); do
    local pid
    pid=$(main_pid)
    if [[ "${pid}" != 0 && "${pid}" != "${old}" ]] \
      && [[ "$(in_container systemctl is-active manless)" == active ]] && version >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}
program_version() { version | sed -n 's/.*"version":"\([^"]*\)".*/\1/p'; }

# The site first, listening before the gate asks it anything.
in_container systemctl start fake-site
for _ in $(seq 100); do http "${site}/control/count?path=/" >/dev/null 2>&1 && break; sleep 0.1; done
http "${site}/control/count?path=/" >/dev/null || fail "the site does not answer"

echo "--- (a) active only after READY"
# systemctl start of a Type=notify unit returns once READY came: the API answers at once.
in_container systemctl start manless || fail "the gate did not start"
version >/dev/null || fail "active, but the local API does not answer"
[[ "$(in_container systemctl show -p Type --value manless)" == notify ]] || fail "not Type=notify"
first_version=$(program_version)
[[ -n "${first_version}" ]] || fail "no version from the API: $(version)"

echo "--- (b) a hung gate is noticed by the watchdog and serves again"
pid=$(main_pid)
in_container kill -STOP "${pid}"
# 20 s of missed pings, 5 s for the abort, 2 s before the restart, then start-up.
serving_again 90 "${pid}" || fail "the hung gate was not started again"
[[ "$(journal)" == *"manless.service: Watchdog timeout"* ]] \
  || fail "the restart was not the watchdog's"

# Serves `build` at /builds/<name> and a version document naming it at `document`.
serve_update() {
  local document=$1 name=$2 build=$3
  local md5
  md5=$(printf '%s' "${build}" | md5sum | cut -d' ' -f1)
  http -X POST --data-binary "${build}" "${site}/control/serve?path=/builds/${name}" >/dev/null
  http -X POST --data-binary "$(printf '%s\n%s\n%s\n' "${name}" "${site}/builds/${name}" "${md5}")" \
    "${site}/control/serve?path=${document}" >/dev/null
}
ota() {
  http -X POST -H 'Content-Type: application/json' -d "{\"ota_url\":\"${site}$1\"}" \
    http://127.0.0.1:8080/api/v1/gate/ota
}

echo "--- (e) the update command takes only this gate's version document"
# The companion's document, whole and with a build that matches it, on the same host.
serve_update /ota-update/orn-manless/version_service2.txt 9.9.0-companion $'#!/bin/sh\nsleep 1000\n'
answer=$(ota /ota-update/orn-manless/version_service2.txt)
[[ "${answer}" == *'"status":false'* ]] || fail "another document was taken: ${answer}"
[[ "$(readlink "${root}/var/lib/manless/manless")" == /usr/lib/manless/manless ]] \
  || fail "the gate's executable was replaced"

# Help requests about a rolled-back update the backend has had.
rollback_helps() { http "${site}/control/help" | { grep -o emergency_updaterolledback || true; } | wc -l; }
# Serves a build and the version document that names it, asks for the update and restarts the
# gate; then waits up to $3 s for the previous build to serve again and for the rollback record.
update_rolls_back() {
  local name=$1 build=$2 limit=$3
  serve_update /ota-update/orn-manless/version.txt "${name}" "${build}"
  answer=$(ota /ota-update/orn-manless/version.txt)
  [[ "${answer}" == *'"status":true'* ]] || fail "update to ${name} refused: ${answer}"
  local before helps
  before=$(main_pid)
  helps=$(rollback_helps)
  http -X POST http://127.0.0.1:8080/api/v1/gate/restart_service >/dev/null
  local start=${SECONDS}
  local ok=0
  for _ in $(seq $((limit * 2))); do
    local pid
    pid=$(main_pid)
    if [[ "${pid}" != 0 && "${pid}" != "${before}" ]] && version >/dev/null 2>&1 \
      && [[ "$(program_version)" == "${first_version}" ]]; then
      ok=1
      break
    fi
    sleep 0.5
  done
  ((ok)) || fail "${name}: the previous build does not serve again within ${limit} s"
  echo "    ${name}: the previous build serves again after $((SECONDS - start)) s"
  local record="${root}/var/lib/manless/update_rolled_back.json"
  [[ -f "${record}" ]] || fail "${name}: no record of the rollback"
  grep -q "\"version\": *\"${name}\"" "${record}" || fail "${name}: the record is another's: $(cat "${record}")"
  echo "    why: $(sed -n 's/.*"why": *"\([^"]*\)".*/\1/p' "${record}")"
  [[ "$(journal)" == *"Update to ${name} was rolled back"* ]] \
    || fail "${name}: the next start did not log the rollback"
  (($(rollback_helps) == helps + 1)) || fail "${name}: no help request about the rollback"
}

echo "--- (c) an update to a build that exits at once is rolled back"
# 3 starts 2 s apart, each ending at once, then the guard's rollback and a start-up.
update_rolls_back 9.9.1-exits $'#!/bin/sh\nexit 3\n' 60
echo "--- (c) an update to a file that cannot be executed is rolled back"
update_rolls_back 9.9.2-not-a-program $'this is not a program\n' 60

echo "--- (d) systemctl stop during a card charge records the charge first"
# Waits up to $3 s for the site to have had $2 requests for path $1.
site_saw() {
  for _ in $(seq $(($3 * 2))); do
    local n
    n=$(http "${site}/control/count?path=$1" | sed -n 's/.*"count":\([0-9]*\).*/\1/p')
    [[ -n "${n}" ]] && ((n >= $2)) && return 0
    sleep 0.5
  done
  return 1
}
# The backend holds the answer to the charge's gate out for 5 s: the stop comes while the charge
# is being recorded.
http -X POST "${site}/control/delay?path=/api/v2/gate/out&ms=5000" >/dev/null
http -X POST -H 'Content-Type: application/json' -d '{"loop_status":"fall","loop_type":"loop1"}' \
  http://127.0.0.1:8080/api/v1/gate/cv_loop_event >/dev/null
site_saw /api/v2/gate/out/check-lpr 1 30 || fail "the vehicle's plate was not checked"
http -X POST "${site}/control/card?balance=20000" >/dev/null
site_saw /api/v2/gate/out 1 30 || fail "the card's charge was not sent"
start=${SECONDS}
in_container systemctl stop manless
took=$((SECONDS - start))
# A stop past TimeoutStopSec would end with "timeout".
result=$(in_container systemctl show -p Result --value manless)
[[ "${result}" == success ]] || fail "the stop ended with ${result}"
[[ "$(journal)" == *"Stopping the gate, exit status"* ]] || fail "no orderly stop in the journal"
[[ "$(http "${site}/control/alerts")" == *"Transaksi berhasil"* ]] \
  || fail "the gate ended before the charge was recorded: $(http "${site}/control/alerts")"
echo "    stopped in ${took} s, the charge recorded"
echo "systemd_test: ready, watchdog, update refusal, rollbacks and stop during a charge OK"
