#!/bin/sh
# The test suite under valgrind's memcheck, against the package installed in
# LIB.
#
#   sh tools/valgrind.sh LIB WORKDIR [FILTER]
#
# Every R process of the suite runs under valgrind (processes that R starts,
# such as the compiler of the test-only module, do not). The run fails on any
# invalid read or write, use of uninitialised memory or bad free whose stack
# passes through our code, on any definite leak allocated from our code, and
# when the suite does not run to its end. Failed expectations alone do not
# fail it: valgrind's floating-point emulation is not bit-exact, so tests of
# exact rounding can fail under it; they are listed.
set -e
lib=$1
work=$2
filter=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
command -v valgrind >/dev/null || { echo "valgrind: not installed (Debian package valgrind)"; exit 2; }
rm -rf "$work/logs"
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
lib=$(cd "$lib" && pwd)

cd "$root"
status=0
echo "valgrind: test suite (this takes a while)"
R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --num-callers=40 --log-file=$work/logs/vg.%p.log" \
  --vanilla --no-echo -f tools/run-tests.R --args "$lib" "$filter" > "$work/tests.log" 2>&1 || true
if grep -qE "^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped" "$work/tests.log"; then
  tail -1 "$work/tests.log"
  grep -E "^(Failure|Error) \(" "$work/tests.log" | sed 's/^/  under valgrind: /' | head -20
else
  echo "valgrind: the test suite did not run to its end (output in $work/tests.log)"
  tail -20 "$work/tests.log"
  status=1
fi
Rscript "$here/memcheck-report.R" valgrind "$work/logs" || status=1
[ $status -eq 0 ] || echo "valgrind: FAILED"
exit $status
