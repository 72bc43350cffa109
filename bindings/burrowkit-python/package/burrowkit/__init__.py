"""Run tools' commands inside a Linux sandbox.

Everything lives in the extension module ``burrowkit._burrowkit``; this package
re-exports all of it, with ``__version__``.
"""

from . import _burrowkit
from ._burrowkit import *  # noqa: F401,F403
# Named twice so a type checker that only takes explicit re-exports still sees it.
from ._version import __version__ as __version__

__all__ = list(_burrowkit.__all__)
