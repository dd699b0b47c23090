#!/usr/bin/env bash
# Checks a built package without installing it: its control data and file list, the executable's
# architecture, lintian (no errors), and the exposure of the unit's sandbox.
#
# Usage: check_package.sh <manless_*.deb> <amd64|arm64>
set -euo pipefail
deb="$1"
arch="$2"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fail() {
  echo "check_package: $*" >&2
  exit 1
}

info=$(dpkg-deb --info "${deb}")
contents=$(dpkg-deb --contents "${deb}")
printf '%s\n%s\n' "${info}" "${contents}"

field() { dpkg-deb --field "${deb}" "$1"; }
[[ "$(field Package)" == manless ]] || fail "package name: $(field Package)"
[[ "$(field Architecture)" == "${arch}" ]] || fail "architecture: $(field Architecture)"
# Depends computed from the executable's libraries, plus the user tool of postinst.
depends=$(field Depends | sed 's/ *([^)]*)//g; s/, */\n/g')
for dep in libc6 libstdc++6 libcurl4 libyaml-cpp0.7 libgpiod2 libusb-1.0-0 libasound2 libsystemd0 \
  adduser; do
  grep -Fqx "${dep}" <<<"${depends}" || fail "Depends lacks ${dep}: $(field Depends)"
done

has() { grep -Eq "$1" <<<"${contents}" || fail "not in the package: $1"; }
has '^-rwxr-xr-x root/root .* \./usr/lib/manless/manless$'
has '^-rwxr-xr-x root/root .* \./usr/lib/manless/manless-update-guard$'
has '^-rw-r--r-- root/root .* \./lib/systemd/system/manless\.service$'
has '^-rw------- root/root .* \./etc/manless/config\.yaml$'
has '^-rw-r--r-- root/root .* \./usr/lib/tmpfiles\.d/manless\.conf$'
has '^-rw-r--r-- root/root .* \./lib/udev/rules\.d/60-manless\.rules$'
has '^-rw-r--r-- root/root .* \./usr/share/doc/manless/(copyright|changelog\.gz|README\.Debian)$'
# Every prompt the player plays, by the names scripts/make-prompts gives them.
mapfile -t prompts < <(sed -n 's/^  "\([a-z_]*\.mp3\)|.*/\1/p' "${repo}/scripts/make-prompts")
((${#prompts[@]} == 10)) || fail "prompt names not found in scripts/make-prompts"
for p in "${prompts[@]}"; do has "^-rw-r--r-- root/root .* \./usr/share/manless/media/v2/${p}\$"; done

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
dpkg-deb --control "${deb}" "${work}/DEBIAN"
[[ "$(cat "${work}/DEBIAN/conffiles")" == /etc/manless/config.yaml ]] || fail "conffiles"
for script in postinst prerm postrm; do
  [[ -x "${work}/DEBIAN/${script}" ]] || fail "no ${script}"
done

dpkg-deb --extract "${deb}" "${work}/root"
for program in manless manless-update-guard; do
  kind=$(file -b "${work}/root/usr/lib/manless/${program}")
  echo "file: ${kind}"
  case "${arch}" in
    arm64) [[ "${kind}" == *"ARM aarch64"* ]] || fail "${program} is not for aarch64" ;;
    amd64) [[ "${kind}" == *"x86-64"* ]] || fail "${program} is not for x86-64" ;;
  esac
done

echo "--- lintian"
# Overridden tags are shown (O:) and do not count; any E: line fails.
report=$(lintian --fail-on none --tag-display-limit 0 --show-overrides "${deb}" 2>&1)
echo "${report}"
! grep -q '^E: ' <<<"${report}" || fail "lintian reports errors"

echo "--- systemd-analyze security"
# The sandbox must not lose its options unnoticed: exposure 2.0 at most (1.5 when written).
systemd-analyze security --offline=true --threshold=20 --no-pager \
  "${work}/root/lib/systemd/system/manless.service" | tail -1 || fail "unit exposure above 2.0"
echo "check_package: ${deb} OK"
