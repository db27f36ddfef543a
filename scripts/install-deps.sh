#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking ozt needs.
# Idempotent: asks apt only for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3 clang-16 libclang-rt-16-dev
  libfmt-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libpugixml-dev
  libboost-dev libre2-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev media-types
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  webp imagemagick time zsh fish chromium bash-completion man-db patchelf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "installing: ${missing[*]}" >&2
# apt checks signatures as the _apt user, which needs a temporary folder it may write to;
# the machine's /tmp or TMPDIR may not be one.
apt_tmp=$(mktemp -d /var/tmp/ozt-apt.XXXXXX)
chmod 1777 "$apt_tmp"
trap 'rm -rf "$apt_tmp"' EXIT
"${sudo[@]}" env TMPDIR="$apt_tmp" apt-get update -qq
"${sudo[@]}" env TMPDIR="$apt_tmp" DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
