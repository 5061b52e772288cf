#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when missing,
# and any further packages named as arguments.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-serialport-dev qtkeychain-qt6-dev libsecret-1-dev libglib2.0-dev libgl-dev
  # The Readings plot; Qt Charts' CMake package needs Qt OpenGL's, which it does not pull in.
  qt6-charts-dev libqt6opengl6-dev
  gnome-keyring dbus openssl fonts-dejavu-core xvfb xauth
  libbenchmark-dev clang libclang-rt-dev
  libsystemd-dev systemd python3-serial python3-requests
  # The hostile-input tests measure the service's peak memory with GNU time.
  time
  # The package build: cpack's dependency scan runs dpkg-shlibdeps, which needs file; lintian
  # and man judge the package.
  dpkg-dev file lintian man-db
  # promtool and the Prometheus server, for the metrics endpoint's tests.
  prometheus
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
