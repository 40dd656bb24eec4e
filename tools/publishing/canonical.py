"""The launcher's one canonical byte form of a document."""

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
    """Fields in insertion order, no whitespace, integers in plain decimal."""
    if isinstance(value, bool):
        raise PublishError("booleans have no canonical form here")
    if isinstance(value, int):
        if value < 0:
            raise PublishError("numbers are unsigned")
        return str(value).encode()
    if isinstance(value, str):
        return canonical_text(value)
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    if isinstance(value, dict):
        return b"{" + b",".join(canonical_text(k) + b":" + canonical(v)
                                for k, v in value.items()) + b"}"
    raise PublishError(f"no canonical form for {type(value).__name__}")
