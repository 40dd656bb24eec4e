"""The code signature a launcher build carries: the program's bytes, a detached
DER CMS SignedData over them, that structure's length as 8 bytes
little-endian, and "ZAV-AUTHENTICODE". A launcher stages a build only when
that signature holds, its chain ends at the pinned root, its signer carries
the pinned profile and it is timestamped. The tool knows no pins: it checks
the rest as a launcher does, step by step and with the same verdicts: the
signature over these bytes, the chain to a self-signed root the signature
carries, valid at the time a sound timestamp gives, and that timestamp."""

import hashlib
import time

from .pkix import (CHAINING, CONTEXT_0, CONTEXT_1, EXPIRED, GENERALIZED_TIME, INTEGER, OCTETS,
                   OID, SEQUENCE, SET, Malformed, content, certificates_in, der_items, der_time,
                   digest_hash, inside, oid_text, signature_hash, trusted_roots, unsigned,
                   verify_chain, whole)

MAGIC = b"ZAV-AUTHENTICODE"
TRAILER_BYTES = 8 + len(MAGIC)

SIGNED_DATA = "1.2.840.113549.1.7.2"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
TIMESTAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
# The leaf's display name: the first of these its subject names.
DISPLAY_NAMES = ("2.5.4.3", "2.5.4.10", "2.5.4.11", "1.2.840.113549.1.9.1")

# The launcher's own words for a file without a sound signature.
NO_SIGNATURE = "WinVerifyTrust: 0x800B0100"
BAD_DIGEST = "WinVerifyTrust: 0x80096010"
TRUST = {CHAINING: "WinVerifyTrust: 0x800B010A", EXPIRED: "WinVerifyTrust: 0x800B0101"}
NO_CHAIN = "signature has no signer chain"
UNREADABLE = "signer certificate is unreadable"
NOT_TIMESTAMPED = "not timestamped"


def attributes(data: bytes, item):
    """{attribute type: [its values]} of a CMS attribute set; None when one
    type comes twice."""
    found = {}
    for attribute in der_items(data, item[1], item[2]):
        parts = inside(data, attribute, SEQUENCE)
        if len(parts) != 2 or parts[0][0] != OID:
            raise Malformed()
        kind = oid_text(content(data, parts[0]))
        if kind in found:
            return None
        found[kind] = inside(data, parts[1], SET)
    return found


class SignedData:
    """A ContentInfo of type SignedData, read as OpenSSL reads CMS and PKCS #7."""

    def __init__(self, data: bytes, item):
        self.data = data
        info = inside(data, item, SEQUENCE)
        if len(info) != 2 or info[0][0] != OID or oid_text(content(data, info[0])) != SIGNED_DATA:
            raise Malformed()
        signed = inside(data, info[1], CONTEXT_0)
        if len(signed) != 1:
            raise Malformed()
        parts = inside(data, signed[0], SEQUENCE)
        if len(parts) < 4 or parts[0][0] != INTEGER or parts[1][0] != SET:
            raise Malformed()
        encapsulated = inside(data, parts[2], SEQUENCE)
        if not encapsulated or encapsulated[0][0] != OID:
            raise Malformed()
        self.content_type = oid_text(content(data, encapsulated[0]))
        self.content = None
        if len(encapsulated) > 1:
            octets = inside(data, encapsulated[1], CONTEXT_0)
            if len(octets) != 1 or octets[0][0] != OCTETS:
                raise Malformed()
            self.content = content(data, octets[0])
        self.certificates = []
        for part in parts[3:-1]:
            if part[0] == CONTEXT_0:
                self.certificates = certificates_in(data, part)
            elif part[0] != CONTEXT_1:
                raise Malformed()
        self.signers = [SignerInfo(data, s) for s in inside(data, parts[-1], SET)]


class SignerInfo:
    def __init__(self, data: bytes, item):
        self.data = data
        parts = inside(data, item, SEQUENCE)
        if len(parts) < 5 or parts[0][0] != INTEGER:
            raise Malformed()
        self.sid = parts[1]
        self.digest = parts[2]
        rest = parts[3:]
        self.signed_attributes = None
        if rest and rest[0][0] == CONTEXT_0:
            self.signed_attributes = rest[0]
            rest = rest[1:]
        if len(rest) < 2 or rest[0][0] != SEQUENCE or rest[1][0] != OCTETS:
            raise Malformed()
        self.algorithm = rest[0]
        self.signature = content(data, rest[1])
        self.unsigned_attributes = rest[2] if len(rest) > 2 and rest[2][0] == CONTEXT_1 else None

    def certificate(self, certificates):
        """The certificate the signer names, by issuer and serial or key identifier."""
        data = self.data
        if self.sid[0] == SEQUENCE:
            issuer, serial = inside(data, self.sid, SEQUENCE)
            for cert in certificates:
                if cert.issuer == whole(data, issuer) and cert.serial == content(data, serial):
                    return cert
        elif self.sid[0] == 0x80:
            for cert in certificates:
                if cert.key_id == content(data, self.sid):
                    return cert
        return None

    def verifies(self, cert, covered: bytes) -> bool:
        """CMS_verify's check of one signer over covered, its certificate given:
        with signed attributes, their signature and the digest they name; without,
        the signature over covered itself."""
        data = self.data
        if cert is None or cert.key is None:
            return False
        try:
            digest_name = digest_hash(data, self.digest)
            signature_name = signature_hash(data, self.algorithm, self.digest)
        except Malformed:
            return False
        digest = hashlib.new(digest_name, covered).digest()
        if self.signed_attributes is None:
            return cert.key.verifies(digest_name, digest, self.signature)
        found = attributes(data, self.signed_attributes)
        named = (found or {}).get(MESSAGE_DIGEST, [])
        if len(named) != 1 or named[0][0] != OCTETS or content(data, named[0]) != digest:
            return False
        signed = b"\x31" + whole(data, self.signed_attributes)[1:]
        return cert.key.verifies(signature_name, hashlib.new(signature_name, signed).digest(),
                                 self.signature)

    def unsigned(self, kind: str):
        if self.unsigned_attributes is None:
            return []
        found = []
        for attribute in der_items(self.data, *self.unsigned_attributes[1:3]):
            parts = inside(self.data, attribute, SEQUENCE)
            if len(parts) == 2 and oid_text(content(self.data, parts[0])) == kind:
                found += inside(self.data, parts[1], SET)
        return found


def signature_fault(data: bytes, now=None, roots=None):
    """What every launcher finds wrong with the signature of the build whose
    bytes are data, in its words, or None. roots: the timestamping roots the
    machine trusts (by default, where OpenSSL looks)."""
    if len(data) < TRAILER_BYTES or not data.endswith(MAGIC):
        return NO_SIGNATURE
    length = int.from_bytes(data[-TRAILER_BYTES:-len(MAGIC)], "little")
    if length == 0 or length > len(data) - TRAILER_BYTES:
        return NO_SIGNATURE
    start = len(data) - TRAILER_BYTES - length
    region = data[start:start + length]
    try:
        top = der_items(region, 0, len(region))
        if len(top) != 1:
            raise Malformed()
        signed = SignedData(region, top[0])
    except (Malformed, ValueError, IndexError, KeyError):
        return NO_SIGNATURE
    if not signed.signers or not signed.certificates:
        return NO_CHAIN
    program = memoryview(data)[:start]
    try:
        if signed.content is not None or not all(
                s.verifies(s.certificate(signed.certificates), program) for s in signed.signers):
            return BAD_DIGEST
    except (Malformed, ValueError, IndexError, KeyError):
        return BAD_DIGEST
    signer = signed.signers[0]
    leaf = signer.certificate(signed.certificates)
    when = None
    try:
        for token in signer.unsigned(TIMESTAMP_TOKEN):
            when = verified_timestamp(region, token, signer.signature, roots)
            if when is not None:
                break
    except (Malformed, ValueError, IndexError, KeyError):
        when = None
    anchors = [c for c in signed.certificates if c.self_signed()]
    at = when if when is not None else int(now if now is not None else time.time())
    fault = verify_chain(leaf, anchors, signed.certificates, at)
    if fault:
        return TRUST[fault]
    if not display_name(leaf):
        return UNREADABLE
    return None if when is not None else NOT_TIMESTAMPED


def display_name(cert) -> str:
    der = cert.der
    subject = inside(der, cert.names[1], SEQUENCE)
    values = {}
    for rdn in subject:
        for pair in inside(der, rdn, SET):
            kind, value = inside(der, pair, SEQUENCE)
            values.setdefault(oid_text(content(der, kind)), content(der, value))
    for kind in DISPLAY_NAMES:
        if values.get(kind):
            return values[kind].decode("utf-8", "replace")
    return ""


def verified_timestamp(data: bytes, item, covered: bytes, roots):
    """The time an RFC 3161 token vouches for, when it holds as a launcher
    checks it: version 1, one signer with its ESS signing certificate, whose
    chain reaches a root this machine trusts for timestamping at that time, a
    signature over the token's contents, and an imprint of covered."""
    if item[0] != SEQUENCE:
        return None
    token = SignedData(data, item)
    if token.content_type != TST_INFO or token.content is None or len(token.signers) != 1:
        return None
    info = token.content
    fields = der_items(info, 0, len(info))
    fields = inside(info, fields[0], SEQUENCE)
    if len(fields) < 5 or unsigned(content(info, fields[0])) != 1:
        return None
    imprint = inside(info, fields[2], SEQUENCE)
    if fields[4][0] != GENERALIZED_TIME or len(imprint) != 2 or imprint[1][0] != OCTETS:
        return None
    when = der_time(info, fields[4])
    signer = token.signers[0]
    cert = signer.certificate(token.certificates)
    if cert is None:
        return None
    if roots is None:
        roots = trusted_roots()
    if verify_chain(cert, roots, token.certificates, when, "timestamping"):
        return None
    if not names_signing_certificate(signer, cert):
        return None
    if not signer.verifies(cert, info):
        return None
    name = digest_hash(info, imprint[0])
    if content(info, imprint[1]) != hashlib.new(name, covered).digest():
        return None
    return when


def names_signing_certificate(signer: SignerInfo, cert) -> bool:
    """The token's ESS signing certificate attribute names cert first: by its
    SHA-1 (version 1) or by the hash version 2 gives, SHA-256 by default."""
    data = signer.data
    if signer.signed_attributes is None:
        return False
    found = attributes(data, signer.signed_attributes) or {}
    for kind, default in ((SIGNING_CERTIFICATE, "sha1"), (SIGNING_CERTIFICATE_V2, "sha256")):
        values = found.get(kind)
        if not values:
            continue
        ids = inside(data, inside(data, values[0], SEQUENCE)[0], SEQUENCE)
        if not ids:
            return False
        first = inside(data, ids[0], SEQUENCE)
        name = default
        if first and first[0][0] == SEQUENCE:
            name = digest_hash(data, first[0])
            first = first[1:]
        if not first or first[0][0] != OCTETS:
            return False
        if content(data, first[0]) != hashlib.new(name, cert.der).digest():
            return False
        if len(first) > 1:
            issuer_serial = inside(data, first[1], SEQUENCE)
            if content(data, issuer_serial[-1]) != cert.serial:
                return False
        return True
    return False
