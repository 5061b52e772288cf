#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the layout: a self-contained program
# folder (the keychain module beside the programs), the desktop entry naming the installed
# executable, and the icon.
set -euo pipefail
build=$1
cmake=${2:-cmake}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
prefix="$prefix/with space"

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -x "$prefix/nimbrelgate/nimbrelgate" ]] || fail "no executable in the program folder"
[[ -f "$prefix/nimbrelgate/nimbrelgate-keychain.so" ]] || fail "no keychain module beside it"
entry="$prefix/share/applications/nimbrelgate.desktop"
[[ -f "$entry" ]] || fail "no desktop entry"
[[ -f "$prefix/share/icons/hicolor/scalable/apps/nimbrelgate.svg" ]] || fail "no icon"
grep -qx "Exec=\"$prefix/nimbrelgate/nimbrelgate\"" "$entry" || fail "Exec does not name the installed program"
grep -qx "Path=$prefix/nimbrelgate" "$entry" || fail "Path is not the program folder"
grep -qx "Icon=nimbrelgate" "$entry" || fail "Icon is not the installed icon's name"
grep -qx "Type=Application" "$entry" || fail "not an application entry"
if grep -q '@' "$entry"; then fail "unfilled placeholder in the desktop entry"; fi
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
echo "install layout ok"
