"""Type stubs for the native module `tarn`."""
from typing import Any, Awaitable, Callable, Dict, Iterator, List, Optional

__all__ = ["_Client", "_Env", "_Environ", "_Function", "_Job", "main"]

def main() -> None:
    """Invokes the tarn-cli main.

    Runs one command line from ``sys.argv``. Help, version and usage errors end
    the process (status 0 or 2); a failed command raises RuntimeError.
    """

class _Client:
    """Python wrapper of the tarn-sdk client."""

class _Env: ...

class _Environ:
    """Implements the mutable mapping protocol over a reference to the env."""

class _Function: ...

class _Job: ...
