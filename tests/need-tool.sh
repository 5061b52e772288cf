# Sourced by the checks that need a tool of the system. A missing tool is named in one line
# with the Debian package that brings it; in CI (CI=true) that fails the check, since a skip
# reads as a pass there, elsewhere the check is skipped (exit 77).
#   need_tool TOOL PACKAGE            the tool is a program on PATH
#   need_package PACKAGE WHAT TEST... the test command succeeds when WHAT is there
need_package() {
  local package=$1 what=$2
  shift 2
  "$@" >/dev/null 2>&1 && return 0
  echo "$what is missing: install the Debian package $package"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}
need_tool() { need_package "$2" "$1" command -v "$1"; }
