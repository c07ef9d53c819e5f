#!/usr/bin/env bash
# Builds and runs every test; exits non-zero on any failure.
#   1. build/plain: the programs scripts/run.sh runs (tavrin_host, the module, the SQL Server
#      stand-in), as run.sh builds them; the end-to-end roads (ctest label e2e) run against them.
#   2. build/asan: everything with AddressSanitizer + UBSan; every test runs there, the unit
#      tests and the end-to-end roads.
#   3. build/mingw: the Windows tool, cross-compiled with mingw-w64 and tested under Wine; its
#      installer road is served by the programs of build/plain.
# Each step prints its time: wall clock and the CPU time of its processes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
source scripts/programs.sh

TIMEFORMAT="--- %lR wall, CPU %lU user + %lS sys"
step() {
  echo "=== $1 ==="
  shift
  time "$@"
}
run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}

step "build (plain: the programs)" build_native_programs
step "test (plain: the end-to-end roads)" run_tests build/plain -L e2e

# The sanitizer build is lightly optimised (-O1, as AddressSanitizer advises): its end-to-end
# tests then take about half the time. The tests' own code is built without optimisation
# (tests/CMakeLists.txt).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
configure_asan() {
  cmake -S . -B build/asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
    -DTAVRIN_BENCH=OFF "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
  cmake --build build/asan -j "$jobs"
}
step "build (asan: everything)" configure_asan
step "test (asan: every test)" run_tests build/asan
unset ASAN_OPTIONS UBSAN_OPTIONS

step "build (mingw)" build_windows_programs --all
step "test (mingw, under Wine)" run_tests build/mingw
