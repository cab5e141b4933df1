# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it
# Sourced by scripts: the Python that runs our Python code (the tests' helpers, the benchmark
# driver), chosen here alone: Debian's, whose pytest is python3-pytest, not whichever python3 is
# first on PATH. The CMake build chooses the same one (cmake/python.cmake).
#   BX_PYTHON            the interpreter
#   bx_python ARGS...    runs it
#   bx_python_packages   the Debian packages that it and its pytest come from (scripts/bootstrap)
#   BX_TEST_LIB          the tests' shared helpers (tests/lib), some of which scripts use too

BX_PYTHON=/usr/bin/python3
bx_python_packages=(python3 python3-pytest)
BX_TEST_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/lib" && pwd)

bx_python() {
    "$BX_PYTHON" "$@"
}
