"""Options and fixtures of the end-to-end tests.

  --program linux|wine   the build's program that the table runs against (default linux)
  --only ID              only the test that CTest names e2e.ID (for example linux.success)
  --ctest-list FILE      with --collect-only: writes the tests for CTest, one a line: ID LOCK
  --shots DIR            keeps the scenarios' screenshots in DIR (default $BX_SHOT_DIR)
"""

import os
import tempfile
from pathlib import Path

import pytest

from .programs import build_program, resource_lock
from .scenarios import SCENARIOS, scenario_named
from .xdisplay import Display


def pytest_addoption(parser):
    group = parser.getgroup("bxupdate end-to-end")
    group.addoption("--program", choices=("linux", "wine"), default="linux")
    group.addoption("--only", metavar="ID")
    group.addoption("--ctest-list", metavar="FILE")
    group.addoption("--shots", metavar="DIR", default=os.environ.get("BX_SHOT_DIR") or None)


def pytest_generate_tests(metafunc):
    if "scenario" not in metafunc.fixturenames:
        return
    kind = metafunc.config.getoption("program")
    params = []
    for scenario in SCENARIOS:
        marks = []
        if scenario.only not in (None, kind):
            marks.append(pytest.mark.skip(reason=f"{scenario.only} only: {scenario.why_only}"))
        reason = scenario.xfail_for(kind)
        if reason:
            marks.append(pytest.mark.xfail(strict=True, reason=reason))
        params.append(pytest.param(scenario, id=f"{kind}.{scenario.name}", marks=marks))
    metafunc.parametrize("scenario", params)


def _ctest_id(item):
    """The id of a scenario's test ("linux.success"), None for the others."""
    if getattr(item, "originalname", None) != "test_scenario":
        return None
    return item.name[len("test_scenario["):-1]


def pytest_collection_modifyitems(config, items):
    only = config.getoption("only")
    if only:
        chosen = [i for i in items if _ctest_id(i) == only]
        config.hook.pytest_deselected(items=[i for i in items if i not in chosen])
        items[:] = chosen
    listing = config.getoption("ctest_list")
    if listing:
        lines = []
        for item in items:
            if _ctest_id(item) is None or item.get_closest_marker("skip"):
                continue
            scenario = scenario_named(_ctest_id(item).partition(".")[2])
            lock = resource_lock(config.getoption("program"), scenario) or "-"
            lines.append(f"{_ctest_id(item)} {lock}\n")
        Path(listing).write_text("".join(lines))


@pytest.fixture
def program(scenario, request):
    """The build's program for SCENARIO; what is left of its run ends with the test."""
    made = build_program(request.config.getoption("program"), scenario.dpi)
    yield made
    made.stop()


@pytest.fixture
def display():
    """A private X server with a window manager, for this test alone."""
    with tempfile.TemporaryDirectory(prefix="bxupdate-x.") as work:
        screen = Display(Path(work)).start()
        try:
            yield screen
        finally:
            screen.stop()
