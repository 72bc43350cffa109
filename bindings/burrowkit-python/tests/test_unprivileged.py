"""The launch suites again as an unprivileged user: a host that is not root must get the
same sandboxes, streams, teardown and network modes. Runs when the suite runs as root
(as in CI); an unprivileged run of the suite covers the same ground by itself."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from launch_support import is_root

TESTS = pathlib.Path(__file__).parent
SUITES = ["test_process.py", "test_launch.py", "test_sandbox_access.py", "test_kernel_settings.py",
          "test_mount_boundary.py", "test_launch_leftovers.py", "test_escalation_launch.py",
          "test_protected_flood.py", "test_setid_files.py",
          "test_trusted_files.py", "test_host_nodes.py",
          "test_gateway_budget.py", "test_dev_mounts.py",
          "test_planted_executables.py", "test_host_code.py", "test_forked_hosts.py",
          "test_launch_grants.py", "test_deny_glob_workspaces.py", "test_launch_bounds.py",
          "test_thread_settings.py", "test_reaping_hosts.py", "test_blocked_calls.py",
          "test_neighbour_links.py", "test_setup_races.py", "test_docs_network_clients.py",
          "test_kernel_views.py", "test_view_watch.py", "test_placeholder_ownership.py"]


@pytest.fixture
def shared_tmp():
    """A directory the unprivileged user can reach (pytest's own are private to root)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-nobody-"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path)


# Each test of the run is bounded by itself (pytest-timeout, see pyproject.toml), so a busy
# machine only makes the run longer. This bound is for a run that hangs between tests.
RUN_LIMIT = 3 * 3600


@pytest.mark.timeout(RUN_LIMIT + 60)
@pytest.mark.usefixtures("bubblewrap")
def test_launch_suites_pass_as_nobody(shared_tmp):
    tmp_path = shared_tmp
    if not is_root():
        pytest.skip("already unprivileged: the launch suites run as this user")
    if shutil.which("runuser") is None:
        pytest.fail("runuser is needed to switch to an unprivileged user")
    import burrowkit
    package_root = pathlib.Path(burrowkit.__file__).parent.parent
    environment = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "PYTHONPATH": str(package_root),
        "HOME": str(tmp_path),
        "TMPDIR": str(tmp_path),
        "CI": os.environ.get("CI", ""),
    }
    # An instrumented build needs its runtime and options in the other user's run too.
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            environment[name] = os.environ[name]
    command = ["runuser", "-u", "nobody", "--", sys.executable, "-m", "pytest", "-q",
               "-p", "no:cacheprovider", "--basetemp", str(tmp_path / "runs"),
               *[str(TESTS / suite) for suite in SUITES]]
    result = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=RUN_LIMIT, check=False)
    summary = result.stdout.strip().splitlines()[-1:] or [""]
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
    assert "skipped" not in summary[0], summary
