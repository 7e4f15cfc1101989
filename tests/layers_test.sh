#!/usr/bin/env bash
# The layers of pipebench/ hold, and the check finds a file that includes a
# layer above it, an include cycle and a source at the top.
set -u
top=$1
check="$top/scripts/check-layers"
python3 "$check" "$top/pipebench" || { echo "pipebench/ breaks its layers"; exit 1; }

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/model" "$tree/views"
echo '#include "views/chart.h"' > "$tree/model/record.h"
echo '#include "model/record.h"' > "$tree/views/chart.h"
: > "$tree/stray.cpp"
said=$(python3 "$check" "$tree")
status=$?
fail=0
[ $status -eq 1 ] || { echo "exit $status, not 1, for a broken tree"; fail=1; }
for want in "model/record.h: includes views/chart.h, a layer above model" \
            "an include cycle of 2: model/record views/chart" \
            "stray.cpp: a source at the top; only main.cpp stands there"; do
  grep -qxF "$want" <<<"$said" || { echo "not said: $want"; fail=1; }
done
[ $fail -eq 0 ] && echo "1 passed, 0 failed"
exit $fail
