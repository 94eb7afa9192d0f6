#!/usr/bin/env bash
# Installs what Trelvo needs to build, package, run and test on Debian 12. Safe to run again: it
# installs only what is missing. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  qt6-charts-dev qt6-svg-dev  # the charts beside the window, and their SVG pictures
  libqt6opengl6-dev           # the CMake files of Qt OpenGL, which those of Qt Charts need and qt6-charts-dev does not bring
  xvfb xauth       # a virtual display, for the window on a machine without one (xvfb-run)
  libqt6sql6-sqlite libqt6sql6-psql  # the service records: the embedded database and a workshop's server
  postgresql-15    # a server the tests start for themselves, in a temporary folder
  poppler-utils    # pdftotext, which the tests read the certificate with
  libgtest-dev libbenchmark-dev
  fonts-dejavu-core fonts-liberation
  help2man dpkg-dev file lintian desktop-file-utils appstream man-db
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
  as_root=(sudo)
else
  # Without a terminal, sudo cannot ask for the password.
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: installing them needs root, and there is no sudo here that could ask for your password." >&2
  echo "setup: Run the set-up as root once:" >&2
  echo "setup:   su -c '$(realpath "$0")'" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}${as_root[*]:+ (through sudo, which may ask for your password)}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
