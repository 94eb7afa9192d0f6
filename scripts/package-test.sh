#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh made, with Debian's own tools. Then, when run as
# root, installs it on this machine with apt-get, runs its programs, purges it again and checks that
# none of its files is left. As an ordinary user the install part is skipped (it would need root).
set -euo pipefail
trap 'echo "package-test: stopped by a failing command at line $LINENO" >&2' ERR
cd "$(dirname "$0")/.."

# Everything the package carries in /usr/bin; each program has a --help and a manual page.
programs=(trelvo trelvo-cli trelvo-sim)
expected_files=(
  usr/share/applications/trelvo.desktop
  usr/share/icons/hicolor/scalable/apps/trelvo.svg
  usr/share/icons/hicolor/32x32/apps/trelvo.png
  usr/share/icons/hicolor/64x64/apps/trelvo.png
  usr/share/metainfo/org.example.trelvo.metainfo.xml
  usr/share/doc/trelvo/copyright
  usr/share/doc/trelvo/changelog.gz
)
for program in "${programs[@]}"; do
  expected_files+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz")
done

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "package-test: ok   $1"; }
fail() { failed=$((failed + 1)); echo "package-test: FAIL $1" >&2; }
# check DESCRIPTION COMMAND...: one check, passed when COMMAND succeeds; its output shows only on failure.
check() {
  local description=$1 output
  shift
  if output=$("$@" 2>&1); then pass "$description"; else fail "$description"; printf '%s\n' "$output" >&2; fi
}

shopt -s nullglob
debs=(trelvo_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package-test: expected one trelvo_*_amd64.deb in $PWD, found ${#debs[@]}; run scripts/package.sh first" >&2
  exit 1
fi
deb=${debs[0]}
work=$(mktemp -d)
# Other programs may hold the package database for a while; apt-get waits for them.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    "${apt_get[@]}" purge trelvo >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "package-test: $deb"
dpkg-deb --info "$deb"
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
check "version $project_version of the CMake project names the package and its window" \
  test "$deb" = "trelvo_${project_version}_amd64.deb" -a "$(build/window/trelvo --version)" = "trelvo $project_version"

# The package holds exactly the files above: nothing missing, nothing else from the build tree.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/files"
printf '%s\n' "${expected_files[@]}" | sort >"$work/expected"
check "the package holds exactly the expected files" diff "$work/expected" "$work/files"
dpkg-deb --extract "$deb" "$work/root"
check "no file in the package names the folder it was built in" \
  bash -c '! grep -rl --fixed-strings "$1" "$2"' - "$PWD" "$work/root"

# Depends names the package of every library and plugin that the programs load, and no other. ldd (not
# ldconfig, which an ordinary user's PATH lacks) says where the loader finds each library that a program names.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | awk '{ print $1 }' | sort -u)
for program in "${programs[@]}"; do
  binary=$work/root/usr/bin/$program
  objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }' | while read -r library; do
    path=$(ldd "$binary" | awk -v name="$library" '$1 == name && $2 == "=>" { print $3 }')
    dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || echo "no package has $library:"
  done
done >"$work/owners"
# Beside them, the plugins Qt loads at run time: the SQL drivers of the service records.
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)
for plugin in sqldrivers/libqsqlite.so sqldrivers/libqsqlpsql.so; do
  dpkg -S "$plugins/$plugin" 2>/dev/null || echo "no package has $plugin:"
done >>"$work/owners"
cut -d: -f1 "$work/owners" | sort -u >"$work/needed"
check "Depends is exactly the packages of the libraries and plugins the programs load" \
  diff "$work/needed" <(printf '%s\n' "$depends")

# Lintian's informational tags are shown, not failed on.
# lintian leaves a cache file in its temporary folder: ours, removed at the end.
if lintian_output=$(TMPDIR="$work" lintian --fail-on error,warning --display-info "$deb" 2>&1); then
  pass "lintian finds no error and no warning"
else
  fail "lintian finds no error and no warning"
fi
grep -v '^running with root privileges' <<<"$lintian_output" | sed 's/^/package-test: lintian: /' || true
check "desktop-file-validate accepts the menu entry" \
  bash -c '[ -z "$(desktop-file-validate "$1" 2>&1)" ]' - "$work/root/usr/share/applications/trelvo.desktop"
check "appstreamcli finds the AppStream entry and the menu entry clean" \
  appstreamcli validate-tree --no-net --strict "$work/root"
for program in "${programs[@]}"; do
  page=$work/root/usr/share/man/man1/$program.1.gz
  check "man renders the manual page of $program without warnings" \
    bash -c 'rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>"$3") && [ ! -s "$3" ] &&
             grep -Eq "^ *$2 +- " <<<"$rendered" && grep -q -- "--help" <<<"$rendered"' - "$page" "$program" "$work/man.err"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: the install test is skipped: it installs the package on this machine with apt-get and purges it again, which needs root (CI runs it)"
elif dpkg-query -W -f='${Status}' trelvo 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-test: the install test is skipped: trelvo is installed on this machine already, and the test would remove it"
else
  # Which of the package's paths (files and folders) exist before, so that the purge can be checked.
  dpkg-deb --contents "$deb" | awk '{ sub(/^\.\//, "/", $6); sub(/\/$/, "", $6); print $6 }' | sort -u >"$work/paths"
  while read -r path; do [ -e "$path" ] || echo "$path"; done <"$work/paths" >"$work/new_paths"

  # The programs run as nobody, with a home and runtime folder of their own that go with $work.
  chmod 711 "$work"
  install -d -m 700 -o nobody "$work/home" "$work/runtime"
  as_user=(env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" setpriv --reuid=nobody --regid=nogroup --clear-groups)

  installed=yes
  check "apt-get installs the package" "${apt_get[@]}" install "./$deb"
  for program in "${programs[@]}"; do
    check "$program --help runs as an ordinary user" \
      "${as_user[@]}" "/usr/bin/$program" --help
    check "man finds the installed page of $program" man -w "$program"
  done
  check "the window starts offscreen and quits when asked" bash -c '
    QT_QPA_PLATFORM=offscreen "$@" /usr/bin/trelvo &
    window=$!
    sleep 3
    kill -0 "$window" || { wait "$window"; echo "the window ended by itself, status $?"; exit 1; }
    kill -TERM "$window"
    for _ in $(seq 100); do kill -0 "$window" 2>/dev/null || exit 0; sleep 0.1; done
    echo "the window did not quit within 10 s of SIGTERM"; kill -KILL "$window"; exit 1' - "${as_user[@]}"
  check "apt-get purges the package" "${apt_get[@]}" purge trelvo
  installed=no
  check "the purge leaves none of the package's files and folders behind" \
    bash -c 'left=0; while read -r path; do [ ! -e "$path" ] || { echo "left: $path"; left=1; }; done <"$1"; exit $left' \
    - "$work/new_paths"
fi

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
