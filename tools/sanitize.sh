#!/bin/sh
# The test suite (and optionally a short fuzz run) against the package built
# with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   sh tools/sanitize.sh TARBALL WORKDIR [FILTER] [FUZZ_CALLS]
#
# The package goes into WORKDIR/lib, built through a private R_MAKEVARS_USER
# file; the test-only module the suite compiles picks up the same flags. R
# itself is not instrumented, so the sanitizer runtimes are preloaded into
# every process. Reports go to WORKDIR/logs, and UBSan's to the output of
# the process, which is kept too. The run fails on any address
# error, any undefined-behaviour report, and any leak whose allocation stack
# passes through our code (R and the tools it starts leak a little at exit,
# which is not ours to fix).
set -e
tarball=$1
work=$2
filter=${3:-}
fuzz_calls=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
[ -f "$tarball" ] || { echo "sanitize: no tarball $tarball"; exit 2; }

rm -rf "$work/lib" "$work/logs"
mkdir -p "$work/lib" "$work/logs"
work=$(cd "$work" && pwd)
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
cat > "$work/Makevars" <<EOF
CXX17FLAGS = $flags
CXXFLAGS = $flags
CFLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  [ -f "$lib" ] || { echo "sanitize: $lib not found (gcc's sanitizer runtimes are needed)"; exit 2; }
done

echo "sanitize: building with $flags"
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j4 R CMD INSTALL --no-test-load \
  --library="$work/lib" "$tarball" > "$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; exit 2; }

# Leaks are looked for at exit of every process. The exit status stays the
# program's own, so that a compiler or shell run by R that leaks a little
# does not fail; the reports in the logs decide. ASan must not move locals
# off the stack, where R's C stack check would not find them.
export ASAN_OPTIONS="detect_leaks=1:exitcode=0:log_path=$work/logs/sanitizer:detect_stack_use_after_return=0:allocator_may_return_null=1:max_allocation_size_mb=3072"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/logs/sanitizer"
export R_MAKEVARS_USER="$work/Makevars"

status=0
cd "$root"
echo "sanitize: test suite"
LD_PRELOAD="$asan $ubsan" Rscript tools/run-tests.R "$work/lib" "$filter" > "$work/tests.log" 2>&1 || status=1
tail -1 "$work/tests.log"
if [ "$fuzz_calls" -gt 0 ]; then
  echo "sanitize: fuzz, $fuzz_calls calls"
  LD_PRELOAD="$asan $ubsan" Rscript tools/fuzz/run.R --lib "$work/lib" --calls "$fuzz_calls" \
    --seed 11 --workers 2 --memory 0 --limit 10 > "$work/fuzz.log" 2>&1 || status=1
  grep "fuzz summary" "$work/fuzz.log" || tail -20 "$work/fuzz.log"
  # How each failing call ended, so that a run elsewhere says why it failed.
  grep -A1 "^FAIL " "$work/fuzz.log" | head -60 || true
fi

LD_PRELOAD= Rscript "$here/memcheck-report.R" sanitizer "$work/logs" "$work/tests.log" "$work/fuzz.log" || status=1
[ $status -eq 0 ] || { echo "sanitize: FAILED (test output in $work/tests.log)"; grep -E "^(Failure|Error) \(" "$work/tests.log" | head -20; }
exit $status
