#!/usr/bin/env bash
# Installs every Debian package the project needs. Does nothing when all of them are present;
# otherwise refreshes the package lists once and installs what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # native libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libbrotli-dev brotli
  libasio-dev libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libvips-dev libturbojpeg0-dev libjpeg62-turbo-dev liblcms2-dev
  libglib2.0-dev libicu-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev python3-pil
  xvfb xauth x11-utils webkit2gtk-driver dbus dbus-x11 gnome-keyring
  librsvg2-bin icnsutils
  # photographs used by tests and benchmarks
  mate-backgrounds plasma-workspace-wallpapers
)

missing=()
# The machine image ships its own Node.js (with npm); Debian's is taken only when none is there.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
