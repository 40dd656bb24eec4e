"""A zip's members read from the file, one entry of its central directory at
a time: the zipfile module keeps every entry in memory, which for a pak of a
hundred thousand members is tens of megabytes."""

import bz2
import lzma
import struct
import zlib

END = b"PK\x05\x06"
END_BYTES = 22
ZIP64_LOCATOR = b"PK\x06\x07"
ZIP64_END = b"PK\x06\x06"
CENTRAL = b"PK\x01\x02"
CENTRAL_BYTES = 46
LOCAL = b"PK\x03\x04"
LOCAL_BYTES = 30
READ_BYTES = 1 << 16
ENCRYPTED = 0x1


class ZipError(Exception):
    """Not a zip the search can read: its bytes were searched as they are."""


class Member:
    def __init__(self, name, flags, method, packed, size, offset):
        self.name, self.flags, self.method = name, flags, method
        self.packed, self.size, self.offset = packed, size, offset


def directory(f):
    """Where the central directory starts and how long it is."""
    f.seek(0, 2)
    end = f.tell()
    f.seek(max(0, end - 0xFFFF - END_BYTES))
    tail = f.read()
    at = tail.rfind(END)
    if at < 0 or len(tail) - at < END_BYTES:
        raise ZipError()
    count, size, offset = struct.unpack("<HII", tail[at + 10:at + 20])
    if count == 0xFFFF or 0xFFFFFFFF in (size, offset):
        locator = tail[at - 20:at] if at >= 20 else b""
        if not locator.startswith(ZIP64_LOCATOR):
            raise ZipError()
        f.seek(struct.unpack("<Q", locator[8:16])[0])
        record = f.read(56)
        if not record.startswith(ZIP64_END) or len(record) < 56:
            raise ZipError()
        size, offset = struct.unpack("<QQ", record[40:56])
    return offset, size


def members(f):
    """Every member of the zip f that is not a folder, in directory order."""
    offset, size = directory(f)
    f.seek(offset)
    left = size
    while left >= CENTRAL_BYTES:
        fixed = f.read(CENTRAL_BYTES)
        if len(fixed) < CENTRAL_BYTES or not fixed.startswith(CENTRAL):
            raise ZipError()
        flags, method = struct.unpack("<HH", fixed[8:12])
        packed, unpacked, name_len, extra_len, comment_len = struct.unpack("<IIHHH", fixed[20:34])
        local = struct.unpack("<I", fixed[42:46])[0]
        rest = f.read(name_len + extra_len + comment_len)
        left -= CENTRAL_BYTES + len(rest)
        name = rest[:name_len].decode("utf-8", "replace")
        unpacked, packed, local = zip64_sizes(rest[name_len:name_len + extra_len], unpacked,
                                              packed, local)
        if not name.endswith("/"):
            yield Member(name, flags, method, packed, unpacked, local)


def zip64_sizes(extra: bytes, unpacked: int, packed: int, local: int):
    """The sizes and offset a zip64 extra field holds for those too large for
    the directory's 32-bit fields, in its order."""
    at = 0
    while at + 4 <= len(extra):
        kind, length = struct.unpack("<HH", extra[at:at + 4])
        body = extra[at + 4:at + 4 + length]
        if kind == 1:
            values = [struct.unpack("<Q", body[i:i + 8])[0] for i in range(0, len(body) - 7, 8)]
            fields = [unpacked, packed, local]
            for i, field in enumerate(fields):
                if field == 0xFFFFFFFF and values:
                    fields[i] = values.pop(0)
            return tuple(fields)
        at += 4 + length
    return unpacked, packed, local


def read(f, member: Member) -> bytes:
    """The member's bytes; ZipError when it is encrypted or of a method the
    standard library lacks."""
    if member.flags & ENCRYPTED:
        raise ZipError()
    f.seek(member.offset)
    head = f.read(LOCAL_BYTES)
    if len(head) < LOCAL_BYTES or not head.startswith(LOCAL):
        raise ZipError()
    name_len, extra_len = struct.unpack("<HH", head[26:30])
    f.seek(member.offset + LOCAL_BYTES + name_len + extra_len)
    if member.method == 0:
        return f.read(min(member.size, member.packed))
    left = member.packed
    if member.method == 8:
        inflater = zlib.decompressobj(-15)
    elif member.method == 12:
        inflater = bz2.BZ2Decompressor()
    elif member.method == 14:
        # Its own header: a version, the length of the LZMA properties, then them.
        head = f.read(4)
        props = f.read(struct.unpack("<H", head[2:4])[0]) if len(head) == 4 else b""
        left -= 4 + len(props)
        if len(props) != 5:
            raise ZipError()
        mode, dict_size = props[0], struct.unpack("<I", props[1:5])[0]
        inflater = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "lc": mode % 9, "lp": mode // 9 % 5, "pb": mode // 45,
            "dict_size": dict_size}])
    else:
        raise ZipError()
    out, produced = [], 0
    try:
        # Never more than the member's size, whatever its bytes inflate to.
        while produced < member.size and left > 0:
            piece = f.read(min(READ_BYTES, left))
            if not piece:
                break
            left -= len(piece)
            out.append(inflater.decompress(piece, member.size - produced))
            produced += len(out[-1])
            if getattr(inflater, "eof", False):
                break
    except (zlib.error, lzma.LZMAError, OSError, EOFError, ValueError) as e:
        raise ZipError() from e
    return b"".join(out)
