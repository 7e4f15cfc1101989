#!/usr/bin/env bash
# An install into a fresh prefix, and the Debian package, hold the three programs,
# the harness's helpers, the manual pages and the bash completion; the installed harness runs from
# wherever the prefix is moved; each page renders without a warning, and
# pipebench's has an entry for every option its --help lists; lintian finds
# nothing wrong with the package.
#   install_test.sh BUILD_DIR SANITIZED
set -euo pipefail
build=$1
sanitized=${2:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

programs=(pipefill pipedrain pipebench)
helpers=(blockcheck launch zerocopy_fill zerocopy_drain link_fill link_drain)

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for program in "${programs[@]}"; do
  [ -x "$work/prefix/bin/$program" ] || fail "no bin/$program"
  [ -f "$work/prefix/share/man/man1/$program.1.gz" ] || fail "no share/man/man1/$program.1.gz"
done
for helper in "${helpers[@]}"; do
  [ -x "$work/prefix/libexec/pipefill/$helper" ] || fail "no libexec/pipefill/$helper"
done
completion=share/bash-completion/completions/pipebench
[ -f "$work/prefix/$completion" ] || fail "no $completion"
grep -q '^complete -F _pipebench pipebench$' "$work/prefix/$completion" || fail "$completion completes nothing"
"$work/prefix/bin/pipefill" | "$work/prefix/bin/pipedrain" | grep -q '^start [0-9]*, finish [0-9]*, total time' \
  || fail "the installed pair does not report"

# The harness finds the pair and its helpers beside itself, not in the build tree.
mv "$work/prefix" "$work/moved"
out=$(PATH=/usr/bin:/bin "$work/moved/bin/pipebench" --carrier pipe --no-peers --rounds 1 --warmup 0 --quiet) \
  || fail "the installed harness failed: $out"
grep -q '^  pipefill | pipedrain  *ok, exact$' <<<"$out" || fail "the installed harness did not check the pair: $out"
mv "$work/moved" "$work/prefix"

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
  deb=$(echo "$work"/*.deb)
  contents=$(dpkg-deb -c "$deb")
  for path in "${programs[@]/#/./usr/bin/}" "${helpers[@]/#/./usr/libexec/pipefill/}" \
      "${programs[@]/%/.1.gz}" ./usr/share/doc/pipefill/copyright ./usr/share/doc/pipefill/changelog.gz \
      ./usr/$completion; do
    [[ $path == ./* ]] || path=./usr/share/man/man1/$path
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
  done
  if [ "$sanitized" = ON ]; then
    echo "a sanitized build is not hardened as Debian asks: lintian was not run"
  elif command -v lintian >/dev/null; then
    found=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$found" ] || fail "lintian: $found"
  else
    echo "lintian is missing: the package was not checked by it"
  fi
else
  echo "cpack or dpkg-deb is missing: the Debian package was not checked"
fi

if ! command -v man >/dev/null; then
  echo "SKIPPED: man is not installed, so the manual pages were not rendered"
  exit 77
fi
for program in "${programs[@]}"; do
  page="$work/prefix/share/man/man1/$program.1.gz"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")
  [ "$program" = pipebench ] &&
    sections=(NAME SYNOPSIS DESCRIPTION OPTIONS CARRIERS SWEEPS JSON "EXIT STATUS" EXAMPLES "SEE ALSO")
  for section in "${sections[@]}"; do
    grep -q "^$section\$" <<<"$text" || fail "$program.1 has no $section"
  done
done
# The page installed is the one made from the tables: each option --help lists
# heads an entry of its OPTIONS (a heading names one or more, "--csv, --markdown").
headed=$(MANWIDTH=200 man -l "$work/prefix/share/man/man1/pipebench.1.gz" 2>/dev/null |
  sed -n '/^OPTIONS$/,/^CARRIERS$/p' | grep -E '^ {7}-' | sed -E 's/^ +//; s/, /\n/g' | awk '{ print $1 }')
for option in $("$work/prefix/bin/pipebench" --help | grep -oE '^  --[a-z-]+' | sort -u); do
  grep -qxF -- "$option" <<<"$headed" || fail "pipebench.1 has no entry for $option"
done
echo "installed programs, package and manual pages are in order"
