"""A pytest plugin of scripts/kernel-lane: keeps one share of the selected tests, so that
kernels side by side each run a part of every file. LANE_SHARE="K/N" keeps every Nth test
from the Kth (counting from 1), in collection order, after -k has deselected its tests."""

import os

import pytest


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    share, shares = (int(number) for number in os.environ["LANE_SHARE"].split("/"))
    kept = items[share - 1::shares]
    kept_ids = {id(item) for item in kept}
    config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept_ids])
    items[:] = kept
