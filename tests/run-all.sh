#!/usr/bin/env bash
# Every test of the project: the C++ tests and the suites registered with CTest.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
