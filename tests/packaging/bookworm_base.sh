#!/usr/bin/env bash
# The Debian 12 base tree the packaging tests install into (minbase with systemd, so that
# systemd-analyze can verify units against it and the container test can boot it), debootstrapped
# once and kept as a tar in build/chroot-cache/. Prints the tar's path.
#
# Usage: bookworm_base.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${repo}/build/chroot-cache/bookworm-minbase.tar"
if [[ ! -f "${cache}" ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "${work}"' EXIT
  echo "--- debootstrap (kept in ${cache})" >&2
  mkdir -p "${cache%/*}" "${work}/base"
  debootstrap --variant=minbase --include=systemd bookworm "${work}/base" >"${work}/debootstrap.log" \
    || { tail -20 "${work}/debootstrap.log" >&2; echo "bookworm_base: debootstrap failed" >&2; exit 1; }
  tar -C "${work}/base" -cf "${cache}.part" . && mv "${cache}.part" "${cache}"
fi
echo "${cache}"
