// Docstrings that carry a text signature: the interpreter shows the part after the
// "--" line as `__doc__` and reads the first line as `__text_signature__`, which is
// what `inspect.signature` uses for functions written in C.
#pragma once

// Both arguments must be string literals.
#define BURROWKIT_SIGNATURE_DOC(signature, text) signature "\n--\n\n" text
