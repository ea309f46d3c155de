"""brindle: data interchange tools."""

from importlib.metadata import PackageNotFoundError, version

try:
    # The version is set once, in pyproject.toml, and read from the installed
    # package's metadata.
    __version__ = version("brindle-msgpack")
except PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "0+unknown"

__all__ = ["__version__"]
