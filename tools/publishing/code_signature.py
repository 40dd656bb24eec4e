"""The code signature a launcher build carries: the program's bytes, a detached
DER CMS SignedData over them, that structure's length as 8 bytes
little-endian, and "ZAV-AUTHENTICODE". A launcher stages a build only when
that signature holds, its chain ends at the pinned root, its signer carries
the pinned profile and it is timestamped. The tool knows no pins: it checks
what it can without them, that the signature is there, covers exactly these
bytes, carries its chain and a timestamp."""

import hashlib

MAGIC = b"ZAV-AUTHENTICODE"
TRAILER_BYTES = 8 + len(MAGIC)

# DER object identifiers, as their encoded contents.
SIGNED_DATA = bytes.fromhex("2a864886f70d010702")      # 1.2.840.113549.1.7.2
MESSAGE_DIGEST = bytes.fromhex("2a864886f70d010904")   # 1.2.840.113549.1.9.4
TIMESTAMP_TOKEN = bytes.fromhex("2a864886f70d010910020e")  # 1.2.840.113549.1.9.16.2.14
SHA256 = bytes.fromhex("608648016503040201")           # 2.16.840.1.101.3.4.2.1

SEQUENCE, SET, OID, OCTETS, INTEGER = 0x30, 0x31, 0x06, 0x04, 0x02
CONTEXT_0, CONTEXT_1 = 0xA0, 0xA1

# The launcher's own words for a file without a sound signature.
NO_SIGNATURE = "WinVerifyTrust: 0x800B0100"
BAD_DIGEST = "WinVerifyTrust: 0x80096010"


class Malformed(Exception):
    pass


def der_items(data: bytes, start: int, end: int):
    """The DER elements in data[start:end], as (tag, content start, content end)."""
    items = []
    at = start
    while at < end:
        if end - at < 2 or data[at] & 0x1F == 0x1F:
            raise Malformed()
        tag, length = data[at], data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            if count == 0 or count > 8 or end - at < count:
                raise Malformed()
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        if end - at < length:
            raise Malformed()
        items.append((tag, at, at + length))
        at += length
    return items


def inside(data: bytes, item, tag: int):
    """The elements inside item, which must carry tag."""
    if item[0] != tag:
        raise Malformed()
    return der_items(data, item[1], item[2])


def attributes(data: bytes, item):
    """{attribute type: [its values]} of a CMS attribute set."""
    found = {}
    for attribute in der_items(data, item[1], item[2]):
        parts = inside(data, attribute, SEQUENCE)
        if len(parts) != 2 or parts[0][0] != OID:
            raise Malformed()
        kind = data[parts[0][1]:parts[0][2]]
        found.setdefault(kind, []).extend(inside(data, parts[1], SET))
    return found


def signature_fault(data: bytes):
    """What every launcher finds wrong with the signature of the build whose
    bytes are data, in its words, or None."""
    if len(data) < TRAILER_BYTES or not data.endswith(MAGIC):
        return NO_SIGNATURE
    length = int.from_bytes(data[-TRAILER_BYTES:-len(MAGIC)], "little")
    if length == 0 or length > len(data) - TRAILER_BYTES:
        return NO_SIGNATURE
    start = len(data) - TRAILER_BYTES - length
    end = start + length
    try:
        top = der_items(data, start, end)
        if len(top) != 1:
            raise Malformed()
        info = inside(data, top[0], SEQUENCE)
        if len(info) != 2 or info[0][0] != OID or data[info[0][1]:info[0][2]] != SIGNED_DATA:
            raise Malformed()
        signed = inside(data, info[1], CONTEXT_0)
        if len(signed) != 1:
            raise Malformed()
        parts = inside(data, signed[0], SEQUENCE)
    except Malformed:
        return NO_SIGNATURE
    try:
        certificates = [p for p in parts if p[0] == CONTEXT_0]
        signers = inside(data, parts[-1], SET)
        if not certificates or not der_items(data, *certificates[0][1:]) or not signers:
            return "signature has no signer chain"
        signer = inside(data, signers[0], SEQUENCE)
        signed_attributes = [p for p in signer if p[0] == CONTEXT_0]
        unsigned_attributes = [p for p in signer if p[0] == CONTEXT_1]
        if len(signer) < 5 or signer[2][0] != SEQUENCE:
            raise Malformed()
        algorithm = inside(data, signer[2], SEQUENCE)
        if not algorithm or algorithm[0][0] != OID:
            raise Malformed()
        if signed_attributes:
            # The signature is over these attributes, and they name the
            # program's digest: a build changed after signing no longer matches.
            digests = attributes(data, signed_attributes[0]).get(MESSAGE_DIGEST, [])
            if data[algorithm[0][1]:algorithm[0][2]] != SHA256 or len(digests) != 1 or \
                    digests[0][0] != OCTETS:
                return BAD_DIGEST
            if data[digests[0][1]:digests[0][2]] != hashlib.sha256(data[:start]).digest():
                return BAD_DIGEST
        tokens = []
        if unsigned_attributes:
            tokens = attributes(data, unsigned_attributes[0]).get(TIMESTAMP_TOKEN, [])
        if not any(token[0] == SEQUENCE for token in tokens):
            return "not timestamped"
    except Malformed:
        return BAD_DIGEST
    return None
