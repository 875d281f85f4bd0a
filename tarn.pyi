"""Type stubs for the native module `tarn`."""
import asyncio
from typing import Any, Dict, Iterator, Optional, Sequence, Tuple

__all__ = ["_Client", "_Env", "_Environ", "_Function", "_Job", "main"]

def main() -> None:
    """Invokes the tarn-cli main.

    Runs one command line from ``sys.argv``. Help, version and usage errors end
    the process (status 0 or 2); a failed command raises RuntimeError.
    """

class _Client:
    """Python wrapper of the tarn-sdk client."""

    @staticmethod
    def default() -> "_Client":
        """Loads the user's configuration (``~/.tarn/config.yaml``).

        Raises RuntimeError with the configuration error's message when it is
        missing or unreadable.
        """
    def run(self, job: "_Job", args: Dict[str, str]) -> "asyncio.Future[None]":
        """Runs the job, returning a Future<()>.

        Must be called while an asyncio event loop runs in this thread. The
        job, its env and its function are copied at once; each argument is
        passed to the job as ``--key value``. The future fails with
        RuntimeError (the error's message, then its causes, one per line);
        cancelling it stops the submission before its next step.
        """

class _Env:
    @staticmethod
    def new(python_version: str) -> "_Env":
        """A new environment: no includes, no requirements, no variables."""
    def include(self, paths: Sequence[str]) -> None:
        """Appends files and folders to copy into the job (not checked here)."""
    def pip_install(self, requirements: Sequence[str]) -> None:
        """Appends pip requirements (pins are checked when the job is submitted)."""
    def dump(self) -> Dict[str, Any]:
        """``{"python_version": str, "includes": [str], "requirements": [str]}``."""
    def to_tmp_dir(self) -> str:
        """Copies the includes into a new folder under the temporary folder; returns its path."""
    @property
    def environ(self) -> "_Environ":
        """A live view of the environment variables."""
    @environ.setter
    def environ(self, value: Dict[str, str]) -> None: ...

class _Environ:
    """Implements the mutable mapping protocol over a reference to the env."""

    def __getitem__(self, key: str) -> str: ...
    def __setitem__(self, key: str, value: str) -> None: ...
    def __delitem__(self, key: str) -> None:
        """Removes the variable; a missing key is no error."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Tuple[str, str]]:
        """Iterates (key, value) pairs of a snapshot (not keys)."""
    def get(self, key: str, default: Optional[str] = None) -> Optional[str]: ...
    def update(self, _other: Dict[str, str]) -> None:
        """Sets every entry of the dict; nothing changes when one is not a str."""

class _Function:
    @staticmethod
    def from_code(py_name: str, py_code: str) -> "_Function":
        """The function named ``py_name``, defined by the source text ``py_code``."""
    @staticmethod
    def from_callable(py_name: str, py_obj: Any) -> "_Function":
        """A Python object serialised with cloudpickle (such a job cannot be submitted yet)."""

class _Job:
    @staticmethod
    def new(name: str, env: _Env) -> "_Job":
        """A job over ``env`` (shared, not copied) with no main function yet."""
    @property
    def main(self) -> Optional[_Function]:
        """The job's main callable with its env and signature."""
    @main.setter
    def main(self, value: Optional[_Function]) -> None: ...
