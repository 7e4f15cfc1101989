#!/usr/bin/env bash
# An install into a fresh prefix, and the Debian package, hold both programs and
# their manual pages; each page renders without a warning.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for program in pipefill pipedrain; do
  [ -x "$work/prefix/bin/$program" ] || fail "no bin/$program"
  [ -f "$work/prefix/share/man/man1/$program.1" ] || fail "no share/man/man1/$program.1"
done
"$work/prefix/bin/pipefill" | "$work/prefix/bin/pipedrain" | grep -q '^start [0-9]*, finish [0-9]*, total time' \
  || fail "the installed pair does not report"

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
  contents=$(dpkg-deb -c "$work"/*.deb)
  for path in ./usr/bin/pipefill ./usr/bin/pipedrain ./usr/share/man/man1/pipefill.1 ./usr/share/man/man1/pipedrain.1; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
  done
else
  echo "cpack or dpkg-deb is missing: the Debian package was not checked"
fi

if ! command -v man >/dev/null; then
  echo "SKIPPED: man is not installed, so the manual pages were not rendered"
  exit 77
fi
for program in pipefill pipedrain; do
  page="$work/prefix/share/man/man1/$program.1"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$program.1 has no $section"
  done
done
echo "installed programs, package and manual pages are in order"
