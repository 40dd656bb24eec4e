"""X.509 certificates and the signatures they carry, read and checked as
OpenSSL checks them for a launcher: DER, ECDSA (P-256, P-384, P-521) and RSA
PKCS #1 v1.5 signatures with SHA-1 or SHA-2, chains built from certificates
at hand to a self-signed anchor and checked at a given time."""

import base64
import calendar
import hashlib
import os
import re
import ssl

SEQUENCE, SET, OID, OCTETS, INTEGER, BITS, BOOLEAN = 0x30, 0x31, 0x06, 0x04, 0x02, 0x03, 0x01
UTC_TIME, GENERALIZED_TIME = 0x17, 0x18
CONTEXT_0, CONTEXT_1, CONTEXT_3 = 0xA0, 0xA1, 0xA3


class Malformed(Exception):
    pass


def der_items(data: bytes, start: int, end: int):
    """The DER elements in data[start:end], as (tag, content start, content end,
    element start)."""
    items = []
    at = start
    while at < end:
        head = at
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
        items.append((tag, at, at + length, head))
        at += length
    return items


def inside(data: bytes, item, tag: int):
    """The elements inside item, which must carry tag."""
    if item[0] != tag:
        raise Malformed()
    return der_items(data, item[1], item[2])


def whole(data: bytes, item) -> bytes:
    """item with its tag and length, as it lies in data."""
    return data[item[3]:item[2]]


def content(data: bytes, item) -> bytes:
    return data[item[1]:item[2]]


def oid_text(encoded: bytes) -> str:
    if not encoded:
        raise Malformed()
    parts, value = [], 0
    for byte in encoded:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    first = min(parts[0] // 40, 2)
    return ".".join(str(p) for p in [first, parts[0] - 40 * first] + parts[1:])


def unsigned(encoded: bytes) -> int:
    return int.from_bytes(encoded, "big")


def der_time(data: bytes, item) -> int:
    """Seconds since 1970 of a UTCTime or GeneralizedTime (fractions dropped)."""
    text = content(data, item).decode("ascii", "replace")
    if item[0] == UTC_TIME:
        m = re.fullmatch(r"(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z", text)
        if not m:
            raise Malformed()
        year = int(m[1])
        year += 2000 if year < 50 else 1900
    elif item[0] == GENERALIZED_TIME:
        m = re.fullmatch(r"(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\.\d+)?Z", text)
        if not m:
            raise Malformed()
        year = int(m[1])
    else:
        raise Malformed()
    return calendar.timegm((year, int(m[2]), int(m[3]), int(m[4]), int(m[5]), int(m[6])))


# Hashes by their own object identifier and by the signature algorithm's.
HASHES = {"1.3.14.3.2.26": "sha1", "2.16.840.1.101.3.4.2.1": "sha256",
          "2.16.840.1.101.3.4.2.2": "sha384", "2.16.840.1.101.3.4.2.3": "sha512",
          "2.16.840.1.101.3.4.2.4": "sha224"}
SIGNATURE_HASHES = {"1.2.840.10045.4.1": "sha1", "1.2.840.10045.4.3.1": "sha224",
                    "1.2.840.10045.4.3.2": "sha256", "1.2.840.10045.4.3.3": "sha384",
                    "1.2.840.10045.4.3.4": "sha512", "1.2.840.113549.1.1.5": "sha1",
                    "1.2.840.113549.1.1.14": "sha224", "1.2.840.113549.1.1.11": "sha256",
                    "1.2.840.113549.1.1.12": "sha384", "1.2.840.113549.1.1.13": "sha512"}
DIGEST_INFO = {"sha1": "3021300906052b0e03021a05000414",
               "sha224": "302d300d06096086480165030402040500041c",
               "sha256": "3031300d060960864801650304020105000420",
               "sha384": "3041300d060960864801650304020205000430",
               "sha512": "3051300d060960864801650304020305000440"}
EC_KEY, RSA_KEY = "1.2.840.10045.2.1", "1.2.840.113549.1.1.1"


class Curve:
    def __init__(self, p, a, b, gx, gy, n):
        self.p, self.a, self.b, self.g, self.n = p, a, b, (gx, gy), n
        self.size = (p.bit_length() + 7) // 8

    def add(self, P, Q):
        if P is None:
            return Q
        if Q is None:
            return P
        p = self.p
        if P[0] == Q[0]:
            if (P[1] + Q[1]) % p == 0:
                return None
            slope = (3 * P[0] * P[0] + self.a) * pow(2 * P[1], -1, p) % p
        else:
            slope = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
        x = (slope * slope - P[0] - Q[0]) % p
        return x, (slope * (P[0] - x) - P[1]) % p

    def times(self, k, P):
        result = None
        while k:
            if k & 1:
                result = self.add(result, P)
            P = self.add(P, P)
            k >>= 1
        return result

    def point(self, encoded: bytes):
        size, p = self.size, self.p
        if len(encoded) == 1 + 2 * size and encoded[0] == 4:
            x, y = unsigned(encoded[1:1 + size]), unsigned(encoded[1 + size:])
        elif len(encoded) == 1 + size and encoded[0] in (2, 3):
            x = unsigned(encoded[1:])
            y = pow((x * x * x + self.a * x + self.b) % p, (p + 1) // 4, p)
            if y % 2 != encoded[0] - 2:
                y = p - y
        else:
            raise Malformed()
        if x >= p or y >= p or (y * y - x * x * x - self.a * x - self.b) % p:
            raise Malformed()
        return x, y


def _curve(p, b, gx, gy, n):
    return Curve(p, p - 3, b, gx, gy, n)


CURVES = {
    "1.2.840.10045.3.1.7": _curve(
        2 ** 256 - 2 ** 224 + 2 ** 192 + 2 ** 96 - 1,
        0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B,
        0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
        0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5,
        0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551),
    "1.3.132.0.34": _curve(
        2 ** 384 - 2 ** 128 - 2 ** 96 + 2 ** 32 - 1,
        0xB3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF,
        0xAA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7,
        0x3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F,
        0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973),
    "1.3.132.0.35": _curve(
        2 ** 521 - 1,
        0x0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00,
        0x00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66,
        0x011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650,
        0x01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409),
}


class PublicKey:
    """A subjectPublicKeyInfo: an EC key on a named curve, or an RSA key."""

    def __init__(self, data: bytes, item):
        parts = inside(data, item, SEQUENCE)
        algorithm = inside(data, parts[0], SEQUENCE)
        bits = content(data, parts[1])
        if parts[1][0] != BITS or not bits or bits[0] != 0:
            raise Malformed()
        self.kind = oid_text(content(data, algorithm[0]))
        if self.kind == EC_KEY:
            curve = CURVES.get(oid_text(content(data, algorithm[1])) if len(algorithm) > 1 and
                               algorithm[1][0] == OID else "")
            if curve is None:
                raise Malformed()
            self.curve, self.point = curve, curve.point(bits[1:])
        elif self.kind == RSA_KEY:
            numbers = der_items(bits, 1, len(bits))
            n, e = inside(bits, numbers[0], SEQUENCE)
            self.n, self.e = unsigned(content(bits, n)), unsigned(content(bits, e))
        else:
            raise Malformed()

    def verifies(self, digest_name: str, digest: bytes, signature: bytes) -> bool:
        """Whether signature is this key's over a message whose digest_name digest is digest."""
        if self.kind == RSA_KEY:
            size = (self.n.bit_length() + 7) // 8
            if len(signature) != size or unsigned(signature) >= self.n:
                return False
            info = bytes.fromhex(DIGEST_INFO[digest_name]) + digest
            expected = b"\0\1" + b"\xff" * (size - 3 - len(info)) + b"\0" + info
            return pow(unsigned(signature), self.e, self.n).to_bytes(size, "big") == expected
        try:
            top = der_items(signature, 0, len(signature))
            if len(top) != 1:
                return False
            r, s = (unsigned(content(signature, i)) for i in inside(signature, top[0], SEQUENCE))
        except (Malformed, ValueError):
            return False
        curve = self.curve
        n = curve.n
        if not (0 < r < n and 0 < s < n):
            return False
        e = unsigned(digest)
        excess = len(digest) * 8 - n.bit_length()
        if excess > 0:
            e >>= excess
        w = pow(s, -1, n)
        point = curve.add(curve.times(e * w % n, curve.g), curve.times(r * w % n, self.point))
        return point is not None and point[0] % n == r


def signature_hash(data: bytes, algorithm_item, digest_item=None) -> str:
    """The hash a signature algorithm names; a bare key algorithm (rsaEncryption,
    id-ecPublicKey) takes the digest algorithm's."""
    algorithm = oid_text(content(data, inside(data, algorithm_item, SEQUENCE)[0]))
    if algorithm in SIGNATURE_HASHES:
        return SIGNATURE_HASHES[algorithm]
    if algorithm in (RSA_KEY, EC_KEY) and digest_item is not None:
        return digest_hash(data, digest_item)
    raise Malformed()


def digest_hash(data: bytes, algorithm_item) -> str:
    name = HASHES.get(oid_text(content(data, inside(data, algorithm_item, SEQUENCE)[0])))
    if name is None:
        raise Malformed()
    return name


# Extensions this check knows; any other critical one fails a chain.
BASIC_CONSTRAINTS, KEY_USAGE, EXT_KEY_USAGE = "2.5.29.19", "2.5.29.15", "2.5.29.37"
SUBJECT_KEY_ID, AUTHORITY_KEY_ID = "2.5.29.14", "2.5.29.35"
HANDLED = {BASIC_CONSTRAINTS, KEY_USAGE, EXT_KEY_USAGE, SUBJECT_KEY_ID, AUTHORITY_KEY_ID,
           "2.5.29.17", "2.5.29.18", "2.5.29.32", "2.5.29.30", "2.5.29.36", "2.5.29.54",
           "2.5.29.31", "1.3.6.1.5.5.7.1.1", "2.5.29.46"}
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
KEY_CERT_SIGN = 5  # keyUsage bit numbers
DIGITAL_SIGNATURE, NON_REPUDIATION = 0, 1


class Certificate:
    def __init__(self, der: bytes):
        self.der = der
        self._self_signed = None
        top = der_items(der, 0, len(der))
        if len(top) != 1:
            raise Malformed()
        cert = inside(der, top[0], SEQUENCE)
        if len(cert) != 3 or cert[2][0] != BITS:
            raise Malformed()
        self.tbs = whole(der, cert[0])
        self.hash = signature_hash(der, cert[1])
        bits = content(der, cert[2])
        if not bits or bits[0] != 0:
            raise Malformed()
        self.signature = bits[1:]
        tbs = inside(der, cert[0], SEQUENCE)
        self.version = 1
        if tbs[0][0] == CONTEXT_0:
            self.version = unsigned(content(der, inside(der, tbs[0], CONTEXT_0)[0])) + 1
            tbs = tbs[1:]
        self.serial = content(der, tbs[0])
        self.issuer, self.subject = whole(der, tbs[2]), whole(der, tbs[4])
        self.names = (tbs[2], tbs[4])
        validity = inside(der, tbs[3], SEQUENCE)
        self.not_before, self.not_after = der_time(der, validity[0]), der_time(der, validity[1])
        try:
            self.key = PublicKey(der, tbs[5])
        except (Malformed, ValueError, IndexError):
            self.key = None  # a kind of key this check does not know verifies nothing
        self.extensions = {}
        for part in tbs[6:]:
            if part[0] != CONTEXT_3:
                continue
            for extension in inside(der, inside(der, part, CONTEXT_3)[0], SEQUENCE):
                fields = inside(der, extension, SEQUENCE)
                critical = len(fields) == 3 and content(der, fields[1]) != b"\0"
                value = content(der, fields[-1])
                self.extensions[oid_text(content(der, fields[0]))] = (critical, value)
        self.is_ca, self.path_length = self.basic_constraints()
        self.key_usage = self.read_key_usage()
        self.ext_key_usage = self.read_ext_key_usage()
        self.key_id = self.read_key_id()

    def extension(self, oid: str):
        """(the value's bytes, its one DER element) of an extension, or None."""
        found = self.extensions.get(oid)
        if found is None:
            return None
        value = found[1]
        return value, der_items(value, 0, len(value))[0]

    def basic_constraints(self):
        found = self.extension(BASIC_CONSTRAINTS)
        if found is None:
            return False, None
        value, item = found
        fields = inside(value, item, SEQUENCE)
        ca = bool(fields) and fields[0][0] == BOOLEAN and content(value, fields[0]) != b"\0"
        length = [unsigned(content(value, f)) for f in fields if f[0] == INTEGER]
        return ca, length[0] if length else None

    def read_key_usage(self):
        found = self.extension(KEY_USAGE)
        if found is None:
            return None
        bits = content(*found)
        return {i for i in range(8 * (len(bits) - 1)) if bits[1 + i // 8] & (0x80 >> (i % 8))}

    def read_ext_key_usage(self):
        found = self.extension(EXT_KEY_USAGE)
        if found is None:
            return None
        value, item = found
        return [oid_text(content(value, i)) for i in inside(value, item, SEQUENCE)]

    def read_key_id(self):
        found = self.extension(SUBJECT_KEY_ID)
        return None if found is None else content(*found)

    def authority_key_id(self):
        found = self.extension(AUTHORITY_KEY_ID)
        if found is None:
            return None, None
        value, item = found
        fields = inside(value, item, SEQUENCE)
        key_id = [content(value, f) for f in fields if f[0] == 0x80]
        serial = [content(value, f) for f in fields if f[0] == 0x82]
        return (key_id[0] if key_id else None), (serial[0] if serial else None)

    def signed_by(self, issuer) -> bool:
        if issuer.key is None:
            return False
        digest = hashlib.new(self.hash, self.tbs).digest()
        return issuer.key.verifies(self.hash, digest, self.signature)

    def may_be_issued_by(self, issuer) -> bool:
        """As OpenSSL picks an issuer: names, key identifiers and the issuer's
        right to sign certificates, before any signature is checked."""
        if self.issuer != issuer.subject:
            return False
        key_id, serial = self.authority_key_id()
        if key_id is not None and issuer.key_id is not None and key_id != issuer.key_id:
            return False
        if serial is not None and serial != issuer.serial:
            return False
        return issuer.key_usage is None or KEY_CERT_SIGN in issuer.key_usage

    def self_signed(self) -> bool:
        """X509_self_signed with its signature checked (once)."""
        if self._self_signed is None:
            try:
                self._self_signed = self.may_be_issued_by(self) and self.signed_by(self)
            except (Malformed, ValueError, KeyError):
                self._self_signed = False
        return self._self_signed


def certificates_in(data: bytes, item):
    """The certificates of a CMS certificate set, skipping what is no certificate."""
    found = []
    for cert in inside(data, item, CONTEXT_0):
        if cert[0] == SEQUENCE:
            found.append(Certificate(whole(data, cert)))
    return found


# Why a chain fails, in the two words a launcher tells.
CHAINING, EXPIRED = "chaining", "expired"


def verify_chain(leaf: Certificate, anchors, untrusted, when: int, purpose=None):
    """None when leaf chains to one of anchors (its self-signed certificates
    count) through untrusted ones, each valid at when and fit for purpose
    ("timestamping" or None); else CHAINING or EXPIRED, the first fault OpenSSL
    meets."""
    chain = [leaf]
    while True:
        current = chain[-1]
        anchor = next((a for a in anchors if current.may_be_issued_by(a) and a.self_signed()),
                      None)
        if anchor is not None:
            if anchor.der != current.der:
                chain.append(anchor)
            break
        if current.self_signed():
            return CHAINING  # a self-signed certificate not among the anchors
        issuer = next((c for c in untrusted if c not in chain and current.may_be_issued_by(c)),
                      None)
        if issuer is None or len(chain) > 32:
            return CHAINING
        chain.append(issuer)
    # Extensions: every issuer a CA within its path length, nothing unknown critical.
    for depth, cert in enumerate(chain):
        if any(critical and oid not in HANDLED for oid, (critical, _) in cert.extensions.items()):
            return CHAINING
        if depth > 0:
            if not cert.is_ca and not (cert.version == 1 and cert is chain[-1]):
                return CHAINING
            if cert.path_length is not None and depth - 1 > cert.path_length:
                return CHAINING
        if purpose == "timestamping" and not fit_for_timestamping(cert, depth == 0):
            return CHAINING
    # From the anchor down: each signature by the one above, each certificate in date.
    for depth in range(len(chain) - 1, -1, -1):
        cert = chain[depth]
        if depth < len(chain) - 1 and not cert.signed_by(chain[depth + 1]):
            return CHAINING
        if not cert.not_before <= when <= cert.not_after:
            return EXPIRED
    return None


def fit_for_timestamping(cert: Certificate, leaf: bool) -> bool:
    """OpenSSL's timestamp-signing purpose: the authority's own certificate has
    timeStamping as its one extended key usage, critically; a CA above it names
    timeStamping if it names any."""
    if not leaf:
        return cert.ext_key_usage is None or TIME_STAMPING in cert.ext_key_usage
    if cert.ext_key_usage != [TIME_STAMPING] or not cert.extensions[EXT_KEY_USAGE][0]:
        return False
    return cert.key_usage is None or (
        cert.key_usage and cert.key_usage <= {DIGITAL_SIGNATURE, NON_REPUDIATION})


PEM = re.compile(rb"-----BEGIN (?:TRUSTED )?CERTIFICATE-----(.*?)-----END (?:TRUSTED )?"
                 rb"CERTIFICATE-----", re.S)
HASHED_NAME = re.compile(r"[0-9a-f]{8}\.[0-9]+")


def trusted_roots():
    """The certificates this machine trusts where OpenSSL looks by
    default: SSL_CERT_FILE (else its default file) and every hashed file of the
    folders in SSL_CERT_DIR (else its default folder)."""
    paths = ssl.get_default_verify_paths()
    files = [os.environ.get(paths.openssl_cafile_env) or paths.openssl_cafile]
    for folder in (os.environ.get(paths.openssl_capath_env) or paths.openssl_capath).split(":"):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        files += [os.path.join(folder, n) for n in names if HASHED_NAME.fullmatch(n)]
    roots = []
    for path in files:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            continue
        for block in PEM.findall(text):
            try:
                cert = Certificate(base64.b64decode(block))
            except (Malformed, ValueError, IndexError, KeyError):
                continue
            roots.append(cert)
    return roots
