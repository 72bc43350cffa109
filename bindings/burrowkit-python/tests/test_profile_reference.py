"""docs/profiles.md against what the configuration reader accepts: every key it lists
exists with the type it states, every key a record accepts is listed, and the words of
every enumerated key are exactly the module's. Each question is put to the module as a
one-key document it refuses, and answered by the refusal's own list."""

import pathlib
import re

import pytest

from burrowkit import Burrowkit, BurrowkitConfigurationError, RuntimeContext

REFERENCE = pathlib.Path(__file__).resolve().parents[3] / "docs" / "profiles.md"
PLATFORM = "<platform>"


def reference_rows():
    """(key, type, default, meaning) of every row of the reference table, in order."""
    rows = []
    for line in REFERENCE.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0].startswith("`") and cells[0].endswith("`"):
            rows.append((cells[0].strip("`"), *cells[1:]))
    return rows


ROWS = reference_rows()
KEYS = [row[0] for row in ROWS]
# The rows up to `profiles` are keys of the document; the others, keys of one profile.
DOCUMENT_KEYS = KEYS[:KEYS.index("profiles") + 1]
PROFILE_KEYS = KEYS[KEYS.index("profiles") + 1:]


def document(key, value):
    """A document whose one profile "p" has `value` at `key` ("a.b[].c": inside a table
    of the list "b" of the table "a"); a document key goes at the top."""
    if key in DOCUMENT_KEYS:
        return f"{key} = {value}\n" + ("" if key == "profiles" else "[profiles.p]\n")
    *parents, last = key.replace(PLATFORM, "linux").split(".")
    text = f"{last} = {value}"
    for part in reversed(parents):
        if part.endswith("[]"):
            text = f"{part[:-2]} = [{{ {text} }}]"
        else:
            text = f"{part} = {{ {text} }}"
    return f"[profiles.p]\n{text}\n"


def refusal(text):
    with pytest.raises(BurrowkitConfigurationError) as raised:
        Burrowkit.check_toml(text, "p", RuntimeContext("/"))
    return str(raised.value)


def expected_words(message):
    """The backquoted words after "expected" on the refusal's line."""
    line = next(line for line in message.splitlines() if ", expected" in line)
    return re.findall(r"`([^`]*)`", line.split(", expected", 1)[1])


def listed_children(parent):
    if parent == "platforms." + PLATFORM:
        # Its row names the profile keys an override does not take.
        meaning = ROWS[KEYS.index(parent)][3]
        excluded = re.findall(r"`([^`]*)`", meaning.split("but", 1)[1])
        return sorted(set(listed_children("")) - set(excluded))
    prefix = parent + "." if parent else ""
    keys = DOCUMENT_KEYS if parent is None else PROFILE_KEYS
    return sorted(key[len(prefix):] for key in keys
                  if key.startswith(prefix) and "." not in key[len(prefix):])


# Every record: the document, a profile, and each key whose type is a table or a list of
# tables.
RECORDS = [None, ""] + [key + ("[]" if type_ == "list of tables" else "")
                        for key, type_, _, _ in ROWS if type_ in ("table", "list of tables")]


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: {None: "document", "": "profile"}.get(
    r, r))
def test_every_key_of_each_record_is_listed(record):
    if record is None:
        text = "bogus_key = 1\n[profiles.p]\n"
    elif record == "":
        text = "[profiles.p]\nbogus_key = 1\n"
    else:
        text = document(record + ".bogus_key", "1")
    accepted = sorted(expected_words(refusal(text)))
    assert listed_children(record) == accepted


# What the reader says of a value of the wrong kind, by the start of the listed type.
KINDS = [
    ("string", "[]", "expected a string"),
    ("bool", "[]", "expected a boolean"),
    ("integer", "[]", "expected u64|expected usize"),
    ("list of", "1", "expected a sequence"),
    ("map of", "1", "expected a map"),
    ("table", "1", "expected struct"),
]
TYPED = [(key, type_) for key, type_, _, _ in ROWS
         if not type_.startswith("one of") and "or `" not in type_]


@pytest.mark.parametrize("key,type_", TYPED, ids=[key for key, _ in TYPED])
def test_every_listed_type_is_the_one_read(key, type_):
    kind = next(kind for kind in KINDS if type_.startswith(kind[0]))
    message = refusal(document(key, kind[1]))
    assert re.search(kind[2], message), message


ENUMERATED = [(key, type_, default) for key, type_, default, _ in ROWS if "one of `" in type_]


@pytest.mark.parametrize("key,type_,default", ENUMERATED, ids=[row[0] for row in ENUMERATED])
def test_every_listed_word_is_accepted_and_no_other(key, type_, default):
    listed = re.findall(r"`([^`]*)`", type_.split("one of", 1)[1])
    if type_.startswith("map of one of"):  # the words are the keys
        value = "{ not-a-word = {} }"
    elif type_.startswith("map of"):  # the words are the values
        value = '{ NAME = "not-a-word" }'
    else:
        value = '"not-a-word"'
    assert expected_words(refusal(document(key, value))) == listed
    # A default written as one word is one of them.
    if type_.startswith("one of") and re.fullmatch(r"`[^`]*`", default):
        assert default.strip("`") in listed
