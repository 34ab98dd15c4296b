#!/bin/sh
# The reliability checks at the sizes CI affords, side by side, each into a
# log of its own; prints one line per check and the tail of every log that
# failed. Their full forms are the make targets fuzz, fuzz-long, sanitize,
# valgrind and soak.
#
#   sh tools/ci-reliability.sh LIB TARBALL WORKDIR
#
# LIB holds the package installed from TARBALL; nothing here installs into
# it, so that a test run may use another library at the same time.
set -u
lib=$(cd "$1" && pwd)
tarball=$2
mkdir -p "$3"
work=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cd "$root"

# Test files that drive the native code on small inputs; under valgrind the
# whole suite would take most of an hour, and the sanitizers run all of it.
valgrind_filter="island-run|island-state|likelihood|log-lik|logdouble|sampler|transforms|chain-continuation|native-replay"

run() {
  name=$1
  shift
  ( start=$(date +%s)
    if "$@" > "$work/$name.log" 2>&1; then result=passed; else result=FAILED; fi
    echo "$result $(( $(date +%s) - start ))" > "$work/$name.status" ) &
}

run fuzz Rscript tools/fuzz/run.R --lib "$lib" --calls 600 --workers 3 --seed 3
run fuzz-surfaces Rscript tools/fuzz/surfaces.R --lib "$lib" --damages 100 --cli 100 --workers 2 --seed 3
run sanitize sh tools/sanitize.sh "$tarball" "$work/sanitize" "" 300
run valgrind sh tools/valgrind.sh "$lib" "$work/valgrind" "$valgrind_filter"
run soak Rscript tools/soak.R "$lib" 300 60
wait

status=0
for name in fuzz fuzz-surfaces sanitize valgrind soak; do
  read -r result seconds < "$work/$name.status"
  echo "reliability: $name $result in $seconds s"
  if [ "$result" != passed ]; then
    status=1
    tail -n 40 "$work/$name.log" | sed "s/^/  $name: /"
  fi
done
exit $status
