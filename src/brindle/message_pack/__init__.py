"""MessagePack encoding and decoding for Python objects.

``pack`` and ``unpack`` convert between Python objects and MessagePack bytes;
``pack_file`` and ``unpack_file`` do the same through a file.
"""

from brindle.message_pack._cpp.tallow_bindings import pack, pack_file, unpack, unpack_file

__all__ = ["pack", "pack_file", "unpack", "unpack_file"]
