#!/usr/bin/env bash
# Every example of README.md's sh blocks and of the three manual pages'
# EXAMPLES, read out of them. Each says in its comment how long it takes here
# ("# about 2 s here", "# 4-6 min here"), and one that does not fails the test.
# One that ends within a minute runs whole, as written, with the built programs
# by their bare names, each in a mount namespace of its own with an empty tmpfs
# at /dev/shm, and must succeed and leave nothing in /dev/shm, in $TMPDIR or
# where it ran. A longer pipebench example is started as written and stopped
# with SIGINT once its check begins; compare is given the README's saved run
# under each name it reads; any other that is not run is named with why and
# with the time it said.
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
      /^\.fi/ { inside = 0 } examples && inside { gsub(/\\-/, "-"); gsub(/\\e/, "\\"); print file ":" NR "\t" $0 }' "$source_dir/$page"
  done
}
# Each example whole: lines joined, as the shell would read them, until they
# make a complete command; then its comments, joined; a NUL after each.
joined() {
  local where='' command='' comments='' line code continued=''
  while IFS=$'\t' read -r at line; do
    code=$(sed -E "s/[[:space:]]+#[^'\"]*$//; s/[[:space:]]+$//" <<<"$line")
    [ "$code" = "$line" ] || comments+=" ${line:${#code}}"
    [ -n "${code//[[:space:]]/}" ] || continue
    [ -n "$command" ] || where=$at
    # A line ended by a backslash goes on in the next; other lines are joined
    # as lines, until the whole is complete.
    if [ -n "$continued" ]; then
      command+=" $code"
    else
      command+="${command:+$'\n'}$code"
    fi
    continued=
    if [[ $command == *\\ ]]; then
      command=${command%\\}
      continued=1
      continue
    fi
    bash -n -c "$command" 2>/dev/null || continue
    printf '%s\t%s\t%s\0' "$where" "$command" "$comments"
    command='' comments=''
  done
}

# The longest time a comment says, in seconds ("2 s", "1-3 s", "2.5 min", "an
# h" is not one); "" where it says none.
seconds_said() {
  grep -oE '[0-9]+(\.[0-9]+)?(-[0-9]+(\.[0-9]+)?)? (s|min|h)\b' <<<"$1" |
    awk '{ n = $1; sub(/^.*-/, "", n); f = $2 == "h" ? 3600 : $2 == "min" ? 60 : 1;
           if (n * f > most) most = n * f } END { if (most != "") print int(most + 0.999) }'
}

# Why an example is not run here, or "" to run it.
not_run() {
  case $1 in
    *install-deps*) echo "the build from a fresh clone: .ci/run does it" ;;
    *"cmake --install"* | *cpack* | "apt "*) echo "makes or installs the package here: tests/install_test.sh does it in a prefix of its own" ;;
    *"ssh host"* | *"nc -l"* | *receiver*) echo "needs another machine" ;;
    *"pipebench matrix"* | *"pipebench install"* | *--remote*) echo "needs hosts" ;;
    */opt/pipefill-old*) echo "needs another build installed there" ;;
    "for i in"*) echo "runs that take minutes each, three times over" ;;
    bench/*) echo "a benchmark, run by hand" ;;
    "pipebench history"*) echo "reads the runs of many nights: tests/pipebench_history_test.cpp runs it on saved runs" ;;
    "perf "* | *"| perf "*) $perf_works || echo "perf (linux-perf) does not work here: scripts/install-deps leaves it out" ;;
    *) echo "" ;;
  esac
}

# The processors an example names (--cpus, taskset -c, perf -C), one a line.
processors_named() {
  grep -oE -- '(--cpus[ =]|taskset -c |-C )[0-9][0-9,-]*' <<<"$1" | sed -E 's/^[^0-9]*//' | tr ',' '\n' |
    awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }' | sort -un
}
# Those this test may use, one a line.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
  awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }')

# The profiles need perf, and the right to watch every process on a processor.
perf_works=false
perf stat -e context-switches -C 0 -- true >/dev/null 2>&1 && perf_works=true

export PATH="$build/pipefill:$build/pipedrain:$build/pipebench:$PATH"
export PIPEBENCH_LOCK="$work/lock"
ran=0
while IFS=$'\t' read -r -d '' where command comments; do
  said=$(seconds_said "$comments")
  if [ -z "$said" ]; then
    fail "$where: $command: says no time in its comment (\"# about 2 s here\")"
    continue
  fi
  time_said=$(sed -E 's/^[[:space:]]*#[[:space:]]*//; s/[[:space:]]+#[[:space:]]*/; /g' <<<"$comments")
  why=$(not_run "$command")
  # A machine of two processors has 0 and 1: an example names no other.
  for cpu in $(processors_named "$command"); do
    [ "$cpu" -le 1 ] || fail "$where: $command: names processor $cpu, which a machine of two processors lacks"
    if [ -z "$why" ] && ! grep -qx "$cpu" <<<"$allowed"; then
      why="names processor $cpu, which this test may not use (allowed: $(paste -sd, <<<"$allowed"))"
    fi
  done
  if [ -n "$why" ]; then
    echo "not run: $where: $command: $why; it said: $time_said"
    continue
  fi
  whole=1
  [ "$said" -le 60 ] 2>/dev/null || whole=0
  if [ "$whole" = 0 ] && [[ $command != pipebench* ]]; then
    echo "not run: $where: $command: longer than a minute; it said: $time_said"
    continue
  fi
  box=$(mktemp -d "$work/example.XXXXXX")
  mkdir "$box/cwd" "$box/tmp"
  # Its own /dev/shm and $TMPDIR, and a directory to run in: what it leaves is seen.
  inside="mount -t tmpfs tmpfs /dev/shm && cd '$box/cwd' && TMPDIR='$box/tmp' bash -c \"\$1\" >'$box/out' 2>'$box/err'; status=\$?;
    ls -A /dev/shm >'$box/shm'; exit \$status"
  # compare's saved runs: the run the README shows, under each name it takes
  # (base*.json as base1.json to base3.json).
  if [[ $command == "pipebench compare"* ]]; then
    for name in $(grep -oE '[^ ]+\.json' <<<"$command"); do
      for made in "${name/\*/1}" "${name/\*/2}" "${name/\*/3}"; do
        cp "$source_dir/docs/pipebench-run.json" "$box/cwd/$made"
      done
    done
  fi
  started=$SECONDS
  if [ "$whole" = 0 ]; then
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
    echo "started and stopped at its check: $where: $command: it said: $time_said"
  else
    # Whole, as written; on a machine slower or busier than the one it was
    # timed on, three times what it said and a minute more.
    timeout $((3 * said + 60)) unshare --mount --propagation private bash -c "$inside" sh "$command"
    status=$?
    [ "$status" = 0 ] || fail "$where: $command: status $status: $(head -c 600 "$box/err")"
    if [[ $command != pipebench* ]]; then
      grep -qE '^start [0-9]+, finish [0-9]+, total time [0-9]+\.[0-9]+ sec' "$box/out" ||
        fail "$where: $command: no report: $(head -c 300 "$box/out")"
    fi
    echo "ran: $where: $command: $((SECONDS - started)) s; it said: $time_said"
  fi
  [ ! -s "$box/shm" ] || fail "$where: $command: left in /dev/shm: $(cat "$box/shm")"
  left=$(ls -A "$box/tmp" "$box/cwd" | grep -v ':$' | grep -v '^$')
  # A pipebench run writes its --json and --svg as asked, stopped by SIGINT too.
  [[ $command == pipebench* ]] && left=$(grep -vE '\.(json|svg|html|csv|md)$' <<<"$left")
  [ -z "$left" ] || fail "$where: $command: left behind: $left"
  ran=$((ran + 1))
  rm -rf "$box"
done < <(examples | joined)

[ "$ran" -gt 0 ] || fail "no example was run"
[ "$failed" = 0 ] && echo "ran $ran examples as written, whole or to their check"
exit "$failed"
