#!/usr/bin/env bash
# The end-to-end suite of this machine's build (tests/e2e) run against
# dockhand.exe under Wine: its cases that hold on both systems and those of the
# Windows executable alone. scripts/run-windows-tests.sh builds the suite and
# names it in DOCKHAND_E2E_BINARY.
#
#   e2e_exe_test.sh <path of dockhand.exe> [gtest arguments]
set -euo pipefail
exe=$1
shift
suite=${DOCKHAND_E2E_BINARY:?DOCKHAND_E2E_BINARY names the Linux build of test_e2e (scripts/run-windows-tests.sh sets it)}
[ -x "$suite" ] || { echo "no test_e2e at $suite" >&2; exit 1; }
DOCKHAND_E2E_TARGET=windows DOCKHAND_E2E_EXE=$exe exec "$suite" "$@"
