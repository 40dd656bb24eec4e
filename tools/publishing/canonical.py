"""The launcher's one canonical byte form of a document."""

from collections.abc import Iterator

from .errors import PublishError


def canonical_text(value: str) -> bytes:
    out = bytearray(b'"')
    for byte in value.encode("utf-8", "surrogateescape"):
        if byte == 0x22:
            out += b'\\"'
        elif byte == 0x5C:
            out += b"\\\\"
        elif byte == 0x08:
            out += b"\\b"
        elif byte == 0x09:
            out += b"\\t"
        elif byte == 0x0A:
            out += b"\\n"
        elif byte == 0x0C:
            out += b"\\f"
        elif byte == 0x0D:
            out += b"\\r"
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    out += b'"'
    return bytes(out)


def canonical(value) -> bytes:
    """Fields in insertion order, no whitespace, integers in plain decimal. An
    iterator is written as an array, each item made as it is written: a
    manifest's thousands of entries are never all held at once."""
    out = bytearray()
    write_canonical(out, value)
    return bytes(out)


def write_canonical(out: bytearray, value) -> None:
    if isinstance(value, bool):
        raise PublishError("booleans have no canonical form here")
    if isinstance(value, int):
        if value < 0:
            raise PublishError("numbers are unsigned")
        out += str(value).encode()
    elif isinstance(value, str):
        out += canonical_text(value)
    elif isinstance(value, (list, Iterator)):
        out += b"["
        for i, item in enumerate(value):
            if i:
                out += b","
            write_canonical(out, item)
        out += b"]"
    elif isinstance(value, dict):
        out += b"{"
        for i, (key, item) in enumerate(value.items()):
            if i:
                out += b","
            out += canonical_text(key)
            out += b":"
            write_canonical(out, item)
        out += b"}"
    else:
        raise PublishError(f"no canonical form for {type(value).__name__}")
