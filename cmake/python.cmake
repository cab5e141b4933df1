# The Python that the tests run with, chosen here alone: Debian's, with its pytest
# (python3-pytest), not whichever python3 is first on PATH. scripts/lib/python.sh chooses the same
# one for the scripts. Gives BX_PYTHON3.
include_guard(GLOBAL)
find_program(BX_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
