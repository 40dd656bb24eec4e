"""The code signature a launcher build carries: the program's bytes, a detached
DER CMS SignedData over them, that structure's length as 8 bytes
little-endian, and "ZAV-AUTHENTICODE". A launcher stages a build only when
that signature holds, its chain ends at the pinned root, its signer carries
the pinned profile and it is timestamped. The tool knows no pins: it asks
OpenSSL's libcrypto, the library a launcher checks with, the same questions
in the same order with the same flags, so the two give one verdict: the
signature over these bytes, the chain to a self-signed root the signature
carries, valid at the time a sound timestamp gives, and that timestamp."""

import ctypes
import ctypes.util

from .errors import PublishError

MAGIC = b"ZAV-AUTHENTICODE"
TRAILER_BYTES = 8 + len(MAGIC)

# The launcher's own words for a file without a sound signature.
NO_SIGNATURE = "WinVerifyTrust: 0x800B0100"
BAD_DIGEST = "WinVerifyTrust: 0x80096010"
CHAINING = "WinVerifyTrust: 0x800B010A"
EXPIRED = "WinVerifyTrust: 0x800B0101"
NO_CHAIN = "signature has no signer chain"
UNREADABLE = "signer certificate is unreadable"
NOT_TIMESTAMPED = "not timestamped"

# Values of OpenSSL 3's headers.
CMS_NO_SIGNER_CERT_VERIFY, CMS_BINARY = 0x20, 0x80
TS_VFY_SIGNATURE, TS_VFY_VERSION, TS_VFY_DATA = 1 << 0, 1 << 1, 1 << 4
V_ASN1_SEQUENCE = 16
X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED = 9, 10
# The leaf's display name: the first of these its subject names.
DISPLAY_NAMES = (b"2.5.4.3", b"2.5.4.10", b"2.5.4.11", b"1.2.840.113549.1.9.1")

P = ctypes.c_void_p
INT = ctypes.c_int
# name: (result, arguments)
FUNCTIONS = {
    "ERR_clear_error": (None, []),
    "OBJ_txt2nid": (INT, [ctypes.c_char_p]),
    "OBJ_obj2nid": (INT, [P]),
    "CRYPTO_free": (None, [P, ctypes.c_char_p, INT]),
    "OPENSSL_sk_num": (INT, [P]),
    "OPENSSL_sk_value": (P, [P, INT]),
    "OPENSSL_sk_free": (None, [P]),
    "OPENSSL_sk_pop_free": (None, [P, P]),
    "BIO_new_mem_buf": (P, [P, INT]),
    "BIO_free": (INT, [P]),
    "ASN1_STRING_get0_data": (P, [P]),
    "ASN1_STRING_length": (INT, [P]),
    "ASN1_STRING_to_UTF8": (INT, [ctypes.POINTER(P), P]),
    "ASN1_TIME_to_tm": (INT, [P, P]),
    "d2i_CMS_ContentInfo": (P, [P, ctypes.POINTER(P), ctypes.c_long]),
    "CMS_ContentInfo_free": (None, [P]),
    "CMS_get0_type": (P, [P]),
    "CMS_get0_SignerInfos": (P, [P]),
    "CMS_get1_certs": (P, [P]),
    "CMS_get0_signers": (P, [P]),
    "CMS_verify": (INT, [P, P, P, P, P, ctypes.c_uint]),
    "CMS_unsigned_get_attr_by_NID": (INT, [P, INT, INT]),
    "CMS_unsigned_get_attr": (P, [P, INT]),
    "CMS_SignerInfo_get0_signature": (P, [P]),
    "X509_ATTRIBUTE_count": (INT, [P]),
    "X509_ATTRIBUTE_get0_type": (P, [P, INT]),
    "X509_free": (None, [P]),
    "X509_self_signed": (INT, [P, INT]),
    "X509_get_subject_name": (P, [P]),
    "X509_NAME_get_index_by_NID": (INT, [P, INT, INT]),
    "X509_NAME_get_entry": (P, [P, INT]),
    "X509_NAME_ENTRY_get_data": (P, [P]),
    "X509_digest": (INT, [P, P, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint)]),
    "EVP_sha1": (P, []),
    "X509_STORE_new": (P, []),
    "X509_STORE_free": (None, [P]),
    "X509_STORE_add_cert": (INT, [P, P]),
    "X509_STORE_set_default_paths": (INT, [P]),
    "X509_STORE_get0_param": (P, [P]),
    "X509_STORE_CTX_new": (P, []),
    "X509_STORE_CTX_free": (None, [P]),
    "X509_STORE_CTX_init": (INT, [P, P, P, P]),
    "X509_STORE_CTX_get0_param": (P, [P]),
    "X509_STORE_CTX_get_error": (INT, [P]),
    "X509_STORE_CTX_get0_chain": (P, [P]),
    "X509_VERIFY_PARAM_set_time": (None, [P, ctypes.c_int64]),
    "X509_verify_cert": (INT, [P]),
    "d2i_PKCS7": (P, [P, ctypes.POINTER(P), ctypes.c_long]),
    "PKCS7_free": (None, [P]),
    "PKCS7_to_TS_TST_INFO": (P, [P]),
    "TS_TST_INFO_free": (None, [P]),
    "TS_TST_INFO_get_time": (P, [P]),
    "TS_VERIFY_CTX_new": (P, []),
    "TS_VERIFY_CTX_free": (None, [P]),
    "TS_VERIFY_CTX_set_store": (P, [P, P]),
    "TS_VERIFY_CTX_set_data": (P, [P, P]),
    "TS_VERIFY_CTX_set_flags": (INT, [P, INT]),
    "TS_RESP_verify_token": (INT, [P, P]),
}


class Tm(ctypes.Structure):
    _fields_ = [(name, INT) for name in ("sec", "min", "hour", "mday", "mon", "year", "wday",
                                         "yday", "isdst")] + [("gmtoff", ctypes.c_long),
                                                              ("zone", ctypes.c_char_p)]


class ASN1Type(ctypes.Structure):
    """ASN1_TYPE: its type, then a pointer to its value."""
    _fields_ = [("type", INT), ("value", P)]


_crypto = []


def libcrypto():
    """OpenSSL 3's libcrypto with the functions above typed."""
    if not _crypto:
        names = ["libcrypto.so.3", ctypes.util.find_library("crypto")]
        lib = None
        for name in names:
            try:
                lib = ctypes.CDLL(name) if name else None
            except OSError:
                continue
            if lib is not None and hasattr(lib, "OPENSSL_sk_num"):
                break
            lib = None
        if lib is None:
            raise PublishError("OpenSSL 3's libcrypto (libcrypto.so.3) is not installed; the "
                               "tool checks a launcher build's signature with it, as a launcher "
                               "does: install OpenSSL 3")
        for name, (result, arguments) in FUNCTIONS.items():
            function = getattr(lib, name)
            function.restype, function.argtypes = result, arguments
        _crypto.append(lib)
    return _crypto[0]


def signature_fault(data: bytes):
    """What every launcher finds wrong with the signature of the build whose
    bytes are data, in its words, or None. Timestamping roots are those the
    machine trusts where OpenSSL looks (SSL_CERT_FILE, SSL_CERT_DIR)."""
    if len(data) < TRAILER_BYTES or not data.endswith(MAGIC):
        return NO_SIGNATURE
    length = int.from_bytes(data[-TRAILER_BYTES:-len(MAGIC)], "little")
    if length == 0 or length > len(data) - TRAILER_BYTES:
        return NO_SIGNATURE
    lib = libcrypto()
    base = ctypes.cast(ctypes.c_char_p(data), P).value
    start = len(data) - TRAILER_BYTES - length
    freed = []  # (free function, object), freed in reverse
    try:
        return judged(lib, base, start, length, freed)
    finally:
        for free, thing in reversed(freed):
            free(thing)
        lib.ERR_clear_error()


def judged(lib, base: int, start: int, length: int, freed):
    """read_authenticode_signer's steps over the signature at base + start."""
    content = lib.BIO_new_mem_buf(base, start)
    if not content:
        return BAD_DIGEST
    freed.append((lib.BIO_free, content))
    # The region must be exactly one DER structure: the decoder stops at the
    # structure's own end, and a byte after it would sit outside the signature.
    cursor = P(base + start)
    cms = lib.d2i_CMS_ContentInfo(None, ctypes.byref(cursor), length)
    if cms:
        freed.append((lib.CMS_ContentInfo_free, cms))
    if (not cms or cursor.value != base + start + length or
            lib.OBJ_obj2nid(lib.CMS_get0_type(cms)) != lib.OBJ_txt2nid(b"1.2.840.113549.1.7.2")):
        return NO_SIGNATURE
    infos = lib.CMS_get0_SignerInfos(cms)
    certs = lib.CMS_get1_certs(cms)
    if certs:
        x509_free = ctypes.cast(lib.X509_free, P)
        freed.append((lambda stack: lib.OPENSSL_sk_pop_free(stack, x509_free), certs))
    if (not infos or lib.OPENSSL_sk_num(infos) < 1 or not certs or
            lib.OPENSSL_sk_num(certs) < 1):
        return NO_CHAIN

    # The signature over the program's bytes; the chain is checked below.
    empty = lib.X509_STORE_new()
    freed.append((lib.X509_STORE_free, empty))
    if lib.CMS_verify(cms, None, empty, content, None,
                      CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1:
        return BAD_DIGEST
    signers = lib.CMS_get0_signers(cms)
    if signers:
        freed.append((lib.OPENSSL_sk_free, signers))
    leaf = lib.OPENSSL_sk_value(signers, 0) if signers and lib.OPENSSL_sk_num(signers) > 0 else None
    if not leaf:
        return NO_CHAIN

    # A sound timestamp token fixes the moment the leaf must have been valid;
    # without one the leaf must be valid now.
    info = lib.OPENSSL_sk_value(infos, 0)
    token_nid = lib.OBJ_txt2nid(b"1.2.840.113549.1.9.16.2.14")
    when = None
    at = lib.CMS_unsigned_get_attr_by_NID(info, token_nid, -1)
    while at >= 0 and when is None:
        attribute = lib.CMS_unsigned_get_attr(info, at)
        for i in range(lib.X509_ATTRIBUTE_count(attribute)):
            when = verified_timestamp(lib, lib.X509_ATTRIBUTE_get0_type(attribute, i),
                                      lib.CMS_SignerInfo_get0_signature(info))
            if when is not None:
                break
        at = lib.CMS_unsigned_get_attr_by_NID(info, token_nid, at)

    # The chain may only end at a self-signed certificate that it carries;
    # whether that root is the right one is the pin's question.
    anchors = lib.X509_STORE_new()
    freed.append((lib.X509_STORE_free, anchors))
    for i in range(lib.OPENSSL_sk_num(certs)):
        cert = lib.OPENSSL_sk_value(certs, i)
        if lib.X509_self_signed(cert, 1) == 1:
            lib.X509_STORE_add_cert(anchors, cert)
    ctx = lib.X509_STORE_CTX_new()
    if ctx:
        freed.append((lib.X509_STORE_CTX_free, ctx))
    if not ctx or lib.X509_STORE_CTX_init(ctx, anchors, leaf, certs) != 1:
        return CHAINING
    if when is not None:
        lib.X509_VERIFY_PARAM_set_time(lib.X509_STORE_CTX_get0_param(ctx), when)
    if lib.X509_verify_cert(ctx) != 1:
        error = lib.X509_STORE_CTX_get_error(ctx)
        out_of_date = error in (X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID)
        return EXPIRED if out_of_date else CHAINING
    chain = lib.X509_STORE_CTX_get0_chain(ctx)
    if not chain or lib.OPENSSL_sk_num(chain) < 1:
        return NO_CHAIN
    root = lib.OPENSSL_sk_value(chain, lib.OPENSSL_sk_num(chain) - 1)
    sha1 = ctypes.create_string_buffer(64)
    sha1_length = ctypes.c_uint(0)
    if (not has_display_name(lib, leaf) or
            lib.X509_digest(root, lib.EVP_sha1(), sha1, ctypes.byref(sha1_length)) != 1 or
            sha1_length.value != 20):
        return UNREADABLE
    return None if when is not None else NOT_TIMESTAMPED


def has_display_name(lib, cert) -> bool:
    """Whether the first of the display name's kinds the subject holds as UTF-8
    text is not empty."""
    subject = lib.X509_get_subject_name(cert)
    for kind in DISPLAY_NAMES:
        index = lib.X509_NAME_get_index_by_NID(subject, lib.OBJ_txt2nid(kind), -1)
        if index < 0:
            continue
        utf8 = P()
        length = lib.ASN1_STRING_to_UTF8(
            ctypes.byref(utf8), lib.X509_NAME_ENTRY_get_data(lib.X509_NAME_get_entry(subject,
                                                                                     index)))
        if length < 0:
            continue
        lib.CRYPTO_free(utf8, None, 0)
        if length > 0:
            return True
    return False


def timegm(tm: Tm) -> int:
    """C's timegm, for any year a timestamp may name."""
    year, month = tm.year + 1900, tm.mon + 1
    year -= month <= 2
    era_year = year % 400
    day_of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + tm.mday - 1
    day_of_era = era_year * 365 + era_year // 4 - era_year // 100 + day_of_year
    days = (year // 400) * 146097 + day_of_era - 719468
    return days * 86400 + tm.hour * 3600 + tm.min * 60 + tm.sec


def verified_timestamp(lib, value, signature):
    """The time an RFC 3161 token vouches for, when the token holds: its own
    signature, its authority's chain to a root this machine trusts (OpenSSL's
    default locations, SSL_CERT_FILE and SSL_CERT_DIR honoured) checked at
    that time, as a timestamp outlives its authority's certificate, and its
    imprint over the signer's signature bytes. Anything else is no timestamp."""
    if not value or not signature:
        return None
    typed = ASN1Type.from_address(value)
    if typed.type != V_ASN1_SEQUENCE:
        return None
    cursor = P(lib.ASN1_STRING_get0_data(typed.value))
    token = lib.d2i_PKCS7(None, ctypes.byref(cursor), lib.ASN1_STRING_length(typed.value))
    if not token:
        return None
    info = None
    ctx = None
    try:
        info = lib.PKCS7_to_TS_TST_INFO(token)
        generated = lib.TS_TST_INFO_get_time(info) if info else None
        tm = Tm()
        if not generated or lib.ASN1_TIME_to_tm(generated, ctypes.byref(tm)) != 1:
            return None
        when = timegm(tm)
        ctx = lib.TS_VERIFY_CTX_new()
        if not ctx:
            return None
        roots = lib.X509_STORE_new()
        if not roots:
            return None
        lib.TS_VERIFY_CTX_set_store(ctx, roots)  # the context owns it from here
        if lib.X509_STORE_set_default_paths(roots) != 1:
            return None
        lib.X509_VERIFY_PARAM_set_time(lib.X509_STORE_get0_param(roots), when)
        covered = lib.BIO_new_mem_buf(lib.ASN1_STRING_get0_data(signature),
                                      lib.ASN1_STRING_length(signature))
        if not covered:
            return None
        lib.TS_VERIFY_CTX_set_data(ctx, covered)  # owned by the context too
        lib.TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA)
        if lib.TS_RESP_verify_token(ctx, token) != 1:
            return None
        return when
    finally:
        if ctx:
            lib.TS_VERIFY_CTX_free(ctx)
        if info:
            lib.TS_TST_INFO_free(info)
        lib.PKCS7_free(token)
