#!/usr/bin/env bash
# Installs, upgrades and purges the amd64 package in a Debian 12 chroot made with debootstrap, as
# apt does on a board: the site's config.yaml and recordings survive the upgrade, the packaged
# build takes over from a build the self-update swapped in, and a purge leaves nothing but the
# service user (with its home) and the gpio group.
#
# Usage: lifecycle_test.sh <manless_*_amd64.deb>
# The debootstrapped base is kept in build/chroot-cache/ for later runs (bookworm_base.sh).
set -euo pipefail
deb="$(realpath "$1")"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fail() {
  echo "lifecycle_test: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
root="${work}/root"

cache=$("${repo}/tests/packaging/bookworm_base.sh")
mkdir "${root}"
tar -C "${root}" -xf "${cache}"
cp /etc/resolv.conf "${root}/etc/resolv.conf"

in_root() { chroot "${root}" env -i DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
apt_in_root() { in_root apt-get -q -y --no-install-recommends -o Dpkg::Use-Pty=0 "$@"; }
# Every path of the tree, less what apt and dpkg keep for themselves.
snapshot() {
  (cd "${root}" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./run -o -path ./var/cache \
    -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \) -prune -o -print | sort)
}
owner_mode() { in_root stat -c '%U:%G %a' "$1"; }

# The package's dependencies first, so that what the package itself leaves can be told apart.
cp "${deb}" "${root}/tmp/manless_1.deb"
apt_in_root update >/dev/null
apt_in_root satisfy "$(dpkg-deb --field "${deb}" Depends)" >/dev/null
before=$(snapshot)

echo "--- install"
apt_in_root install /tmp/manless_1.deb
version=$(dpkg-deb --field "${deb}" Version)
[[ "$(in_root dpkg-query -W -f='${Version}' manless)" == "${version}" ]] || fail "not installed"
in_root getent passwd orn | grep -q ':/home/orn:/usr/sbin/nologin$' || fail "no service user orn"
in_root getent group gpio >/dev/null || fail "no gpio group"
uid=$(in_root id -u orn)
[[ "$(owner_mode /etc/manless/config.yaml)" == "orn:orn 600" ]] || fail "config.yaml: $(owner_mode /etc/manless/config.yaml)"
[[ "$(owner_mode /etc/manless)" == "orn:orn 750" ]] || fail "/etc/manless: $(owner_mode /etc/manless)"
[[ "$(owner_mode /var/lib/manless)" == "orn:orn 750" ]] || fail "working folder: $(owner_mode /var/lib/manless)"
w="${root}/var/lib/manless"
[[ "$(readlink "${w}/manless")" == /usr/lib/manless/manless ]] || fail "manless link"
[[ "$(readlink "${w}/config.yaml")" == /etc/manless/config.yaml ]] || fail "config.yaml link"
(($(find "${w}/media/v2" -type l -name '*.mp3' | wc -l) == 10)) || fail "prompt links"
[[ -d "${root}/home/orn/Programs/orn-embedded" && -d "${root}/home/orn/.config/systemd/user" ]] \
  || fail "companion folders"
grep -qx "Environment=XDG_RUNTIME_DIR=/run/user/${uid}" \
  "${root}/etc/systemd/system/manless.service.d/user-manager.conf" || fail "user-manager drop-in"
echo "--- systemd-analyze verify"
# Unknown keys and bad values are only warnings to verify: any word from it fails the test.
verify=$(systemd-analyze verify --root="${root}" manless.service 2>&1) || fail "unit does not verify: ${verify}"
[[ -z "${verify}" ]] || fail "unit does not verify cleanly: ${verify}"

# The site at work: its own config.yaml, a recording in place of a stand-in prompt, logs, and a
# build that the self-update swapped in (the packaged one renamed aside as the program does).
sed -i 's/^password: .*/password: "site-secret"/' "${root}/etc/manless/config.yaml"
rm "${w}/media/v2/selamat_datang.mp3"
echo recording >"${w}/media/v2/selamat_datang.mp3"
mkdir "${w}/log_files"
echo line >"${w}/log_files/today.txt"
mv "${w}/manless" "${w}/manless_1.29.0-uat-qov"
echo "downloaded build" >"${w}/manless"
chmod 0755 "${w}/manless"

echo "--- upgrade"
dpkg-deb --raw-extract "${deb}" "${work}/next"
sed -i "s/^Version: .*/&+1/" "${work}/next/DEBIAN/control"
dpkg-deb --root-owner-group --build "${work}/next" "${root}/tmp/manless_2.deb" >/dev/null
apt_in_root install /tmp/manless_2.deb
[[ "$(in_root dpkg-query -W -f='${Version}' manless)" == "${version}+1" ]] || fail "not upgraded"
grep -qx 'password: "site-secret"' "${root}/etc/manless/config.yaml" || fail "site config lost"
[[ "$(owner_mode /etc/manless/config.yaml)" == "orn:orn 600" ]] || fail "config.yaml after upgrade: $(owner_mode /etc/manless/config.yaml)"
[[ "$(readlink "${w}/manless")" == /usr/lib/manless/manless ]] || fail "packaged build not in charge"
[[ "$(cat "${w}/manless.before-package")" == "downloaded build" ]] || fail "swapped-in build not kept"
[[ ! -e "${w}/manless_1.29.0-uat-qov" && ! -L "${w}/manless_1.29.0-uat-qov" ]] || fail "stale link kept"
[[ ! -L "${w}/media/v2/selamat_datang.mp3" && "$(cat "${w}/media/v2/selamat_datang.mp3")" == recording ]] \
  || fail "site recording replaced"
[[ -f "${w}/log_files/today.txt" ]] || fail "logs lost"

echo "--- purge"
apt_in_root purge manless
in_root getent passwd orn >/dev/null || fail "service user removed"
[[ -z "$(in_root dpkg-statoverride --list | grep -F manless || true)" ]] || fail "stat overrides left"
after=$(snapshot)
added=$(comm -13 <(echo "${before}") <(echo "${after}"))
removed=$(comm -23 <(echo "${before}") <(echo "${after}"))
[[ "${added}" == ./home/orn ]] || fail "purge left more than the service user's home: ${added}"
[[ -z "${removed}" ]] || fail "the package took away: ${removed}"
echo "lifecycle_test: install, upgrade and purge OK"
