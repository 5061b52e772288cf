#!/usr/bin/env bash
# Builds the Debian package of a build folder once (into a folder of its own, so the build
# folder keeps no package files) and checks what it holds: both programs in /usr/bin, the
# desktop entry naming the installed window program, the icon, the unit running the installed
# service, dependencies from the libraries linked and of what the unit runs, the maintainer
# scripts as dpkg runs them on install, upgrade and removal, manual pages that
# man renders with an entry for each option of --help, and no error or warning from
# lintian, hardening included.
# A missing Debian tool is named with its package (see need-tool.sh).
set -euo pipefail
build=$1
cpack=$2
with_service=$3 # 1 when the build has nimbrelgate-service
hardened=${4:-1} # 0 for a build without the hardening flags (a debug or sanitizer build)
source "$(dirname "$0")/../need-tool.sh"
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
# dpkg-shlibdeps reads the programs' type with it.
need_tool file file
need_tool lintian lintian
need_tool man man-db

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack"; }
debs=("$out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "not one package: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

[[ $(dpkg-deb -f "$deb" Package) == nimbrelgate ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == $(dpkg --print-architecture) ]] || fail "architecture"

dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$out/contents"
has() { grep -qx -- "$1 ./$2" "$out/contents" || fail "no $2 ($1) in the package"; }
has -rwxr-xr-x usr/bin/nimbrelgate
has -rw-r--r-- usr/share/applications/nimbrelgate.desktop
has -rw-r--r-- usr/share/icons/hicolor/scalable/apps/nimbrelgate.svg
has -rw-r--r-- usr/share/doc/nimbrelgate/examples/prometheus/prometheus.yml
has -rw-r--r-- usr/share/doc/nimbrelgate/examples/prometheus/nimbrelgate-alerts.yml
has -rw-r--r-- usr/lib/systemd/system/nimbrelgate@.service
if [[ $with_service == 1 ]]; then has -rwxr-xr-x usr/bin/nimbrelgate-service; fi
grep -q " ./usr/lib/nimbrelgate/nimbrelgate-keychain.so$" "$out/contents" ||
  fail "no keychain module in the package"
# Nothing of the program-folder layout, and no absolute path of the build.
if grep -q " ./usr/nimbrelgate" "$out/contents"; then fail "program folder in the package"; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6serialport6 libqt6keychain1; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
if [[ $with_service == 1 ]]; then
  grep -qE "(^|, )libsystemd0( |,|$)" <<<"$depends" || fail "Depends lacks libsystemd0"
fi
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
# Removal stops every running instance.
dpkg-deb -I "$deb" prerm | grep -q "stop 'nimbrelgate@\*.service'" || fail "prerm stops no instance"

# The scripts as dpkg runs them on a machine that runs systemd: systemctl and
# deb-systemd-invoke log their arguments instead, and the scripts' look for a running
# systemd goes to a folder of the check's own.
dpkg-deb -e "$deb" "$out/control"
mkdir "$out/stub" "$out/booted"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$out/calls" >"$out/stub/$tool"
  chmod +x "$out/stub/$tool"
done
for script in postinst prerm postrm; do
  sed "s|/run/systemd/system|$out/booted|g" "$out/control/$script" >"$out/$script"
done
maint() { # SCRIPT ARGUMENTS...: runs it, prints the calls it made
  : >"$out/calls"
  PATH="$out/stub:$PATH" sh "$out/$1" "${@:2}" >/dev/null || fail "$* exits with $?"
  cat "$out/calls"
}
instances="nimbrelgate@\*\.service"
calls=$(maint postinst configure)
grep -q "daemon-reload" <<<"$calls" || fail "install: systemd is not told of the unit"
# An upgrade: the old prerm, then the new postinst with the old version. The instances that
# run go on with the new program; one the operator stopped stays stopped.
calls=$(maint prerm upgrade 0.1.1)
if grep -q "stop" <<<"$calls"; then fail "upgrade: prerm stops the instances: $calls"; fi
calls=$(maint postinst configure 0.1.0)
grep -q "daemon-reload" <<<"$calls" || fail "upgrade: systemd is not told of the new unit"
grep -qE "try-restart $instances" <<<"$calls" ||
  fail "upgrade: the running instances go on with the old program: $calls"
calls=$(maint prerm remove)
grep -qE "stop $instances" <<<"$calls" || fail "remove: the instances are not stopped: $calls"
calls=$(maint postrm remove)
grep -q "daemon-reload" <<<"$calls" || fail "remove: systemd is not told the unit has gone"
maint postrm purge >/dev/null
# In a chroot, or under another init, no script asks systemd anything.
rmdir "$out/booted"
for run in "postinst configure 0.1.0" "prerm remove" "postrm purge"; do
  # shellcheck disable=SC2086
  calls=$(maint $run)
  [[ -z $calls ]] || fail "$run without systemd: $calls"
done

# Errors and warnings fail; so does any hardening tag, whatever lintian ranks it, where the
# build was given the hardening flags.
lintian --info --display-info "$deb" >"$out/lintian" 2>"$out/lintian.err" ||
  { cat "$out/lintian" "$out/lintian.err"; fail "lintian did not run"; }
tags="^[EW]: "
[[ $hardened == 1 ]] && tags+="|^I: [^ ]+ hardening-"
if grep -E "$tags" "$out/lintian"; then fail "lintian"; fi

dpkg-deb -x "$deb" "$out/root"
entry="$out/root/usr/share/applications/nimbrelgate.desktop"
grep -qx 'Exec="/usr/bin/nimbrelgate"' "$entry" || fail "Exec does not name /usr/bin/nimbrelgate"
if grep -q "^Path=" "$entry"; then fail "Path= in the system's desktop entry"; fi
if grep -q '@' "$entry"; then fail "unfilled placeholder in the desktop entry"; fi
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
unit="$out/root/usr/lib/systemd/system/nimbrelgate@.service"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ $exec_start == /usr/bin/nimbrelgate-service ]] || fail "the unit runs $exec_start"
if [[ $with_service == 1 && ! -x $out/root$exec_start ]]; then fail "the unit's program is not in the package"; fi
# What the unit runs beside the service comes with the package's dependencies, or from a
# package that every system has.
reload_program=$(sed -n 's/^ExecReload=\([^ ]*\).*/\1/p' "$unit")
if owner=$(dpkg -S "$reload_program" 2>/dev/null | cut -d: -f1) && [[ -n $owner ]]; then
  [[ $(dpkg-query -W -f '${Essential}' "$owner") == yes ]] ||
    grep -qE "(^|, )$owner( |,|$)" <<<"$depends" ||
    fail "ExecReload= runs $reload_program, of $owner, which Depends lacks"
fi
if grep -rq -- "$build" "$out/root/usr/share" "$unit"; then fail "a build path in the package"; fi
for page in nimbrelgate nimbrelgate-service; do
  man_file="$out/root/usr/share/man/man1/$page.1.gz"
  [[ -f $man_file ]] || fail "no manual page for $page"
  rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$man_file" 2>"$out/man.err") ||
    fail "man -l $page: $(cat "$out/man.err")"
  [[ ! -s $out/man.err ]] || fail "man -l $page warns: $(cat "$out/man.err")"
  grep -q "^NAME" <<<"$rendered" && grep -qE "^ *$page +- " <<<"$rendered" ||
    fail "the manual page of $page does not name it: $rendered"
  # Each option and variable that --help names has its entry.
  program="$out/root/usr/bin/$page"
  [[ -x $program ]] || continue
  usage=$(QT_QPA_PLATFORM=offscreen "$program" --help) || fail "$page --help"
  for name in $(grep -oE -- '--[a-z][a-z-]+|\$[A-Z_]+' <<<"$usage" | tr -d '$' | sort -u); do
    grep -qE -- "^ +$name( |$)" <<<"$rendered" ||
      fail "the manual page of $page has no entry for $name, which --help names"
  done
done
[[ -f $out/root/usr/share/doc/nimbrelgate/copyright ]] || fail "no copyright file"
if [[ $with_service == 1 ]]; then
  # The installed service finds its keychain module: with no session bus the store fails,
  # but for that reason, not for a module it cannot find.
  mkdir "$out/site" "$out/run"
  said=$(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u NIMBREL_KEYCHAIN_MODULE \
    XDG_RUNTIME_DIR="$out/run" "$out/root/usr/bin/nimbrelgate-service" \
    --settings-dir "$out/site" 2>&1) || true
  grep -q "No feed password: " <<<"$said" || fail "the packaged service did not ask the store: $said"
  if grep -q "module cannot be loaded" <<<"$said"; then
    fail "the packaged service lacks its keychain module: $said"
  fi
fi
echo "package ok"
