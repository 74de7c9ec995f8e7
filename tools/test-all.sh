#!/usr/bin/env bash
# Builds and runs every test: each stage under tools/stages, in order, from
# the repository's root; the first stage that fails stops the run. The
# Debian packages of the stages it runs that are missing are installed
# first (as root; any other user is told which they are).
#
#   tools/test-all.sh                    every stage (what CI runs)
#   tools/test-all.sh 10-native 40-windows   only the stages named, in that order
#
# Builds use every processor this process may run on (nproc, which follows
# taskset), and the tests twice as many jobs, since most of them spend much
# of their time waiting for the programs they start, a terminal or the disk;
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL say otherwise when set.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
if (($# == 0)); then
  stages=(tools/stages/*.sh)
else
  for name in "$@"; do
    stage="tools/stages/${name%.sh}.sh"
    if [[ ! -f "$stage" ]]; then
      echo "test-all.sh: no stage $name; the stages are: $(cd tools/stages && ls ./*.sh | sed 's|^\./||; s|\.sh$||' | xargs)" >&2
      exit 2
    fi
    stages+=("$stage")
  done
fi

names=()
for stage in "${stages[@]}"; do names+=("$(basename "$stage" .sh)"); done
bash tools/install-packages.sh "${names[@]}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((2 * $(nproc)))}"
echo "==== $(nproc) processors; $CMAKE_BUILD_PARALLEL_LEVEL build jobs, $CTEST_PARALLEL_LEVEL test jobs"

times=()
start=$SECONDS
for stage in "${stages[@]}"; do
  name=$(basename "$stage" .sh)
  echo "==== $name"
  stage_start=$SECONDS
  bash "$stage"
  times+=("$name $((SECONDS - stage_start)) s")
done
echo "==== time per stage: $(printf '%s, ' "${times[@]}" | sed 's/, $//'); in all $((SECONDS - start)) s"
if (($# == 0)); then
  echo "==== all stages passed"
else
  echo "==== the stages named passed: $*"
fi
