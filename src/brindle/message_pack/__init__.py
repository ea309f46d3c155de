"""MessagePack encoding and decoding for Python objects.

``pack`` and ``unpack`` convert between Python objects and MessagePack bytes;
``pack_file`` and ``unpack_file`` do the same through a file; ``iter_unpack``
reads a stream of values one after another.
"""

from brindle.message_pack._cpp.tallow_bindings import pack, pack_file, unpack, unpack_file
from brindle.message_pack._stream import iter_unpack

__all__ = ["iter_unpack", "pack", "pack_file", "unpack", "unpack_file"]
