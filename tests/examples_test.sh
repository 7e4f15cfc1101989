#!/usr/bin/env bash
# Every example of README.md's sh blocks and of the three manual pages'
# EXAMPLES, read out of them: the short ones run as written, with the built
# programs by their bare names, each in a mount namespace of its own with an
# empty tmpfs at /dev/shm, and must succeed and leave nothing in /dev/shm, in
# $TMPDIR or where they ran. A pipebench example that takes minutes is started
# as written and stopped with SIGINT once its check begins; one that needs
# another machine, saved runs or an install is named with why it is not run.
# An example that fits none of these fails the test, so a new one is seen.
#   examples_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIPPED: needs root and unshare, for a /dev/shm of each example's own"
  exit 77
fi

# The examples, one a line: where it is, a tab, the command (its comment cut,
# its continued lines joined).
examples() {
  awk -v file=README.md '/^```sh/ { inside = 1; next } /^```/ { inside = 0 } inside { print file ":" NR "\t" $0 }' \
    "$source_dir/README.md"
  for page in pipefill/pipefill.1 pipedrain/pipedrain.1 pipebench/pipebench.1.in; do
    awk -v file="$page" '/^\.SH / { examples = ($0 == ".SH EXAMPLES") } examples && /^\.nf/ { inside = 1; next }
      /^\.fi/ { inside = 0 } examples && inside { gsub(/\\-/, "-"); print file ":" NR "\t" $0 }' "$source_dir/$page"
  done
}
# Each example whole: lines joined, as the shell would read them, until they
# make a complete command; a NUL after each.
joined() {
  local where= command= line
  while IFS=$'\t' read -r at line; do
    line=$(sed -E "s/[[:space:]]+#[^'\"]*$//; s/[[:space:]]+$//" <<<"$line")
    [ -n "${line//[[:space:]]/}" ] || continue
    [ -n "$command" ] || where=$at
    if [[ $line == *\\ ]]; then
      command+="${command:+ }${line%\\}"
      continue
    fi
    command+="${command:+$'\n'}$line"
    bash -n -c "$command" 2>/dev/null || continue
    printf '%s\t%s\0' "$where" "$command"
    command=
  done
}

# Why an example is not run here, or "" to run it.
not_run() {
  case $1 in
    *install-deps*) echo "the build from a fresh clone: .ci/run does it" ;;
    *"cmake --install"* | *cpack* | "apt "*) echo "makes or installs the package here: tests/install_test.sh does it in a prefix of its own" ;;
    *"ssh host"* | *"nc -l"* | *receiver*) echo "needs another machine" ;;
    *"pipebench matrix"* | *"pipebench install"* | *--remote*) echo "needs hosts" ;;
    *"pipebench compare"*) echo "needs the saved runs of the examples before it" ;;
    */opt/pipefill-old*) echo "needs another build installed there" ;;
    "for i in"*) echo "ten-round runs, three times over: an hour" ;;
    bench/*) echo "a benchmark of some twelve minutes, run by hand" ;;
    "perf "* | *"| perf "*) echo "a profile with perf: a measurement on a quiet machine, not a check" ;;
    *) echo "" ;;
  esac
}

export PATH="$build/pipefill:$build/pipedrain:$build/pipebench:$PATH"
export PIPEBENCH_LOCK="$work/lock"
ran=0
while IFS=$'\t' read -r -d '' where command; do
  why=$(not_run "$command")
  if [ -n "$why" ]; then
    echo "not run: $where: $command: $why"
    continue
  fi
  box=$(mktemp -d "$work/example.XXXXXX")
  mkdir "$box/cwd" "$box/tmp"
  # Its own /dev/shm and $TMPDIR, and a directory to run in: what it leaves is seen.
  inside="mount -t tmpfs tmpfs /dev/shm && cd '$box/cwd' && TMPDIR='$box/tmp' bash -c \"\$1\" >'$box/out' 2>'$box/err'; status=\$?;
    ls -A /dev/shm >'$box/shm'; exit \$status"
  case $command in
    pipebench*)
      # Minutes of rounds: stopped with SIGINT once its check has begun. A job
      # of its own (set -m), so that SIGINT is not ignored in it as in a
      # script's other background commands.
      set -m
      unshare --mount --propagation private bash -c "$inside" sh "$command" &
      pid=$!
      set +m
      for _ in $(seq 300); do
        grep -q '^pipebench: check' "$box/err" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -INT -- "-$pid" 2>/dev/null
      wait "$pid"
      status=$?
      [ "$status" = 130 ] || fail "$where: $command: status $status after SIGINT, not 130: $(head -c 600 "$box/err")"
      grep -q '^pipebench: check' "$box/err" || fail "$where: $command: its check did not begin: $(head -c 600 "$box/err")"
      ;;
    *)
      timeout 120 unshare --mount --propagation private bash -c "$inside" sh "$command"
      status=$?
      [ "$status" = 0 ] || fail "$where: $command: status $status: $(head -c 600 "$box/err")"
      grep -qE '^start [0-9]+, finish [0-9]+, total time [0-9]+\.[0-9]+ sec' "$box/out" ||
        fail "$where: $command: no report: $(head -c 300 "$box/out")"
      ;;
  esac
  [ ! -s "$box/shm" ] || fail "$where: $command: left in /dev/shm: $(cat "$box/shm")"
  left=$(ls -A "$box/tmp" "$box/cwd" | grep -v ':$' | grep -v '^$')
  # A run stopped by SIGINT still writes its --json and --svg, as asked.
  [[ $command == pipebench* ]] && left=$(grep -vE '\.(json|svg)$' <<<"$left")
  [ -z "$left" ] || fail "$where: $command: left behind: $left"
  ran=$((ran + 1))
  rm -rf "$box"
done < <(examples | joined)

[ "$ran" -gt 0 ] || fail "no example was run"
[ "$failed" = 0 ] && echo "ran $ran examples as written"
exit "$failed"
