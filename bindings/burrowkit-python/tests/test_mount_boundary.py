"""What one launch can do to the mounts of the view, for itself and for later launches.
Read-only, denied and protected paths are mounts on their own path inside a writable
workspace: moving a directory above them must not carry the mount away and free the
name, and a link left in the workspace must not redirect a later launch's mounts."""

import os
import pathlib

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

SECRET = "denied content"


def rule(target, access, path=None, read_only=(), missing=None):
    lines = ["", "[[profiles.p.filesystem.rules]]", f'target = "{target}"',
             f'access = "{access}"']
    if path is not None:
        lines.append(f'path = "{path}"')
    if read_only:
        entries = ", ".join(f'{{ target = "workspace", path = "{p}" }}' for p in read_only)
        lines.append(f"read_only_subpaths = [{entries}]")
    if missing is not None:
        lines.append(f'missing_path = "{missing}"')
    return "\n".join(lines) + "\n"


def writable_workspace(read_only=(), denied=("config/secrets", "etc/config/secrets"), roots=None,
                       missing=None):
    toml = profile(workspace=None, extra=rule("workspace-root", "write", read_only=read_only))
    for path in denied:
        toml += rule("workspace", "deny", path=path, missing=missing)
    if roots is not None:
        toml = toml.replace('workspace_roots = { "." = true }', roots, 1)
    return toml


def sh(toml, workspace, script):
    with runtime(toml, workspace) as rt:
        code, out, err = run(rt.launch(["/bin/sh", "-c", script]))
    return code, (out + err).decode(errors="replace")


def tree(root):
    """Every path below `root` with its file content (None for directories and links)."""
    found = {}
    for path in sorted(root.rglob("*")):
        relative = str(path.relative_to(root))
        found[relative] = path.read_text() if path.is_file() and not path.is_symlink() else None
    return found


# A read-only path (the denied ones are the same in every row), and a command that moves a
# directory above a read-only or denied path out of the way, makes the old name again and
# writes there. All paths are relative to the workspace.
MOVES = [
    ("read-only-file", dict(read_only=["vendor/lib.c"]),
     "mv vendor v2; mkdir vendor; echo evil > vendor/lib.c"),
    ("read-only-file-two-levels", dict(read_only=["src/vendor/lib.c"]),
     "mv src s2; mkdir -p src/vendor; echo evil > src/vendor/lib.c;"
     " mv src/vendor src/v2; mkdir src/vendor; echo evil > src/vendor/lib.c"),
    ("read-only-directory", dict(read_only=["src/vendor"]),
     "mv src s2; mkdir -p src/vendor; echo evil > src/vendor/lib.c"),
    ("read-only-remove-parent", dict(read_only=["vendor/lib.c"]),
     "rm -rf vendor; mkdir vendor; echo evil > vendor/lib.c"),
    ("denied-file", dict(),
     "mv config c2; cat c2/secrets; mkdir config; echo evil > config/secrets"),
    ("denied-file-two-levels", dict(),
     "mv etc e2; cat e2/config/secrets; mv etc/config etc/c2; cat etc/c2/secrets"),
    ("denied-remove-parent", dict(), "rm -rf config; mkdir config; echo evil > config/secrets"),
]


@pytest.mark.parametrize(("settings", "script"), [row[1:] for row in MOVES],
                         ids=[row[0] for row in MOVES])
def test_moving_a_parent_frees_nothing(workspace, settings, script):
    for relative in ("vendor/lib.c", "src/vendor/lib.c"):
        (workspace / relative).parent.mkdir(parents=True, exist_ok=True)
        (workspace / relative).write_text("vendored")
    for relative in ("config/secrets", "etc/config/secrets"):
        (workspace / relative).parent.mkdir(parents=True, exist_ok=True)
        (workspace / relative).write_text(SECRET)
    before = tree(workspace)
    toml = writable_workspace(**settings)
    _, output = sh(toml, workspace, script)
    assert SECRET not in output
    assert "evil" not in output
    assert tree(workspace) == before
    # A later launch of the same profile still starts and still hides the secret.
    _, output = sh(toml, workspace, "cat config/secrets etc/config/secrets 2>&1; echo done")
    assert SECRET not in output and output.rstrip().endswith("done")


PLANT_GIT = [
    ("rename", "mv sub sub2; mkdir -p sub/.git/hooks; echo evil > sub/.git/config"),
    ("remove", "rm -rf sub; mkdir -p sub/.git/hooks; echo evil > sub/.git/config"),
    ("rename-top", "mv sub/.git g; mkdir sub/.git; echo evil > sub/.git/config"),
]


@pytest.mark.parametrize("script", [row[1] for row in PLANT_GIT], ids=[row[0] for row in PLANT_GIT])
def test_a_nested_workspace_root_keeps_its_repository_out_of_reach(workspace, script):
    (workspace / "sub").mkdir()
    toml = writable_workspace(denied=(), roots='workspace_roots = { "." = true, "sub" = true }')
    # The launch ends and its teardown succeeds: no exception, and nothing is left.
    _, output = sh(toml, workspace, script + "; echo ran")
    assert "ran" in output
    assert (workspace / "sub").is_dir()
    assert [p for p in workspace.rglob("*") if p.name == ".git"] == []


# Links that a writable launch leaves in the workspace, and the later profile that would
# mount through them: the later launch is refused and shows nothing of what they name.
# Placeholder: {out} the directory outside the workspace.
LINKS = [
    ("replaced-directory", "rm -rf docs; ln -s {out} docs",
     rule("workspace", "read", path="docs"), "docs"),
    ("replaced-file", "rm -f docs/guide.txt; ln -s {out}/secret.txt docs/guide.txt",
     rule("workspace", "read", path="docs/guide.txt"), "docs/guide.txt"),
    ("intermediate-component", "rm -rf docs/sub; ln -s {out} docs/sub",
     rule("workspace", "read", path="docs/sub/secret.txt"), "docs/sub/secret.txt"),
    ("read-only-subpath", "rm -f docs/guide.txt; ln -s {out}/secret.txt docs/guide.txt",
     rule("workspace-root", "write", read_only=["docs/guide.txt"]), "docs/guide.txt"),
    ("denied-below-link", "rm -rf docs; ln -s {out} docs",
     rule("workspace-root", "read") + rule("workspace", "deny", path="docs/secret.txt"),
     "docs/secret.txt"),
    ("own-workspace-root", "rm -rf docs; ln -s {out} docs", None, "docs/secret.txt"),
]


OUTSIDE_WORKSPACE = 'program = "/bin/sh"\nworking_directory = "/usr"'


@pytest.mark.parametrize(("plant", "later", "shown"), [row[1:] for row in LINKS],
                         ids=[row[0] for row in LINKS])
def test_a_planted_link_never_redirects_a_later_launch(workspace, plant, later, shown):
    outside = workspace.parent / "outside"
    (workspace / "docs" / "sub").mkdir(parents=True)
    (workspace / "docs" / "guide.txt").write_text("guide")
    secret = (outside / "secret.txt").read_text()
    _, output = sh(profile(workspace="write"), workspace, plant.format(out=outside))
    assert (workspace / "docs").is_symlink() or (workspace / "docs").exists(), output
    # The later command starts outside the workspace, which it need not see at all.
    if later is None:
        toml = profile(workspace="read", command=OUTSIDE_WORKSPACE).replace(
            'workspace_roots = { "." = true }', 'workspace_roots = { "docs" = true }', 1)
    else:
        toml = profile(workspace=None, command=OUTSIDE_WORKSPACE, extra=later)
    with pytest.raises(bk.BurrowkitError) as raised:
        sh(toml, workspace, f"cat {workspace}/{shown}")
    assert "crosses writable symbolic link" in str(raised.value)
    assert secret not in str(raised.value)
    assert (outside / "secret.txt").read_text() == secret


def test_system_links_outside_the_workspace_still_bind(workspace):
    # /bin and /lib64 are links on merged-/usr systems: a profile naming them still runs.
    links = [p for p in ("/bin", "/lib64") if pathlib.Path(p).is_symlink()]
    extra = "".join(rule("absolute", "read", path=p) for p in links)
    code, output = sh(profile(workspace="read", extra=extra), workspace, "cat notes.txt")
    assert (code, output) == (0, "inside the workspace\n")
