"""What the README and the example profiles show a new host works as shown: the README's
host as written, on more output than a pipe holds, and every example profile launched."""

import contextlib
import io
import pathlib
import re
import shutil

import pytest

from burrowkit import Burrowkit, PermissionApprover, RuntimeContext

pytestmark = pytest.mark.usefixtures("bubblewrap")

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
PROFILES = REPOSITORY / "examples" / "profiles.toml"


def readme_host():
    """The code block of the README's "A small host" section."""
    readme = (REPOSITORY / "README.md").read_text()
    section = readme.split("## A small host", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "workspace"
    root.mkdir()
    # An unprivileged run reaches the workspace through tmp_path.
    for path in (tmp_path, root):
        path.chmod(0o755)
    return root


def test_the_readme_host_reads_more_than_a_pipe_holds(workspace, monkeypatch):
    # Over 1.5 MiB: more than a pipe holds, and more than one read returns.
    notes = "".join(f"line {i:07d} of the notes\n" for i in range(70000))
    assert len(notes) > 3 << 19
    (workspace / "notes.txt").write_text(notes)
    source = readme_host()
    assert source.count("/path/to/workspace") == 1
    monkeypatch.chdir(REPOSITORY)  # the snippet opens examples/profiles.toml
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(source.replace("/path/to/workspace", str(workspace)), {})  # noqa: S102
    # A host that waits before reading would see the command killed by the profile's
    # 30 s timeout with the pipe full: another exit code and a truncated text.
    assert printed.getvalue() == f"0 {notes}\n\n"


# The example profiles, each launched once with its own command. Where the machine lacks
# the program, a stand-in of that name reports the arguments it was given.
#   (profile, files in the workspace, what a real program shows, what the stand-in shows)
EXAMPLES = [
    # rg exits 0 on a match, 1 on none; 2 would be an error.
    ("reader", {"notes.txt": "TODO: more\n"},
     lambda code, out, workspace: code in (0, 1),
     "--line-number -- TODO"),
    # A C program is compiled into the writable workspace and run; the profile's variables
    # reach the build.
    ("builder", {"Makefile": "all: hello\n\t./hello\n\techo $$CC\n"
                             "hello: hello.c\n\t$(CC) -o $@ hello.c\n",
                 "hello.c": '#include <stdio.h>\nint main(void) { puts("built"); }\n'},
     lambda code, out, workspace: (code, out, (workspace / "hello").is_file()) ==
     (0, b"cc -o hello hello.c\n./hello\nbuilt\necho $CC\ncc\n", True),
     "-j4 all"),
    # The domains do not exist: curl runs and is answered with a failure, never a
    # missing-program or refused-start code.
    ("fetcher", {},
     lambda code, out, workspace: code not in (0, 126, 127),
     "--fail --silent https://releases.example.com/notes.txt"),
    ("quickstart", {"notes.txt": "hello\n"},
     lambda code, out, workspace: (code, out) == (0, b"hello\n"),
     "-c print(open('notes.txt').read(), end='')"),
]


@pytest.mark.parametrize("name,files,ran,arguments", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_every_example_profile_launches(workspace, name, files, ran, arguments):
    for file, text in files.items():
        (workspace / file).write_text(text)
    toml = PROFILES.read_text()
    context = RuntimeContext(str(workspace))
    program = re.search(rf'\[profiles\.{name}\.command\]\nprogram = "([^"]+)"', toml).group(1)
    stand_in = shutil.which(program) is None
    if stand_in:
        fake = workspace / "stand-in"
        fake.write_text('#!/bin/sh\necho "$*"\n')
        fake.chmod(0o755)
        toml = toml.replace(f'[profiles.{name}.command]\nprogram = "{program}"',
                            f'[profiles.{name}.command]\nprogram = "{fake}"')
    request = Burrowkit.permission_request(toml, name, context)
    grant = PermissionApprover().approve(request)
    with Burrowkit.from_toml(toml, name, context, grant) as runtime:
        with runtime.launch() as process:
            code = process.wait().exit_code
            out = process.read_stdout(1 << 20)
    if stand_in:
        assert (code, out.decode()) == (0, arguments + "\n")
    else:
        assert ran(code, out, workspace), (code, out)
