"""The launcher's URL rules.

The launcher reads its URLs (zav-launcher/net/url.cpp) by the WHATWG rules
for https: this is that parser's accept-or-refuse, with its reasons, for the
https URLs a distribution names. One table of cases runs against both."""

import ipaddress
import unicodedata
from encodings.idna import nameprep

FORBIDDEN_HOST_CHARS = frozenset(" #%/:<>?@[\\]^|\x7f")


def url_trimmed(text: str) -> str:
    """The URL without C0 controls and spaces at its ends, and without tabs and
    line breaks anywhere."""
    text = text.strip("".join(map(chr, range(0x21))))
    return "".join(c for c in text if c not in "\t\n\r")


def percent_decoded(text: str) -> bytes:
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    while i < len(raw):
        if (raw[i] == 0x25 and i + 2 < len(raw)
                and all(chr(b) in "0123456789abcdefABCDEF" for b in raw[i + 1:i + 3])):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def ipv6_fault(text: str):
    """Why a browser refuses text (between the brackets) as an IPv6 address, or None."""
    invalid = "invalid IPv6 address"
    hexdigits = "0123456789abcdefABCDEF"
    at = lambda i: text[i] if i < len(text) else ""
    piece, compress, p = 0, None, 0
    if at(0) == ":":
        if at(1) != ":":
            return invalid
        p, piece = 2, 1
        compress = piece
    while p < len(text):
        if piece == 8:
            return invalid
        if at(p) == ":":
            if compress is not None:
                return invalid
            p += 1
            piece += 1
            compress = piece
            continue
        length = 0
        while length < 4 and at(p) != "" and at(p) in hexdigits:
            p += 1
            length += 1
        if at(p) == ".":
            # An IPv4 address in the last two pieces.
            if length == 0 or piece > 6:
                return invalid
            p -= length
            seen = 0
            while p < len(text):
                if seen > 0:
                    if at(p) == "." and seen < 4:
                        p += 1
                    else:
                        return invalid
                if not at(p).isascii() or not at(p).isdigit():
                    return invalid
                number = None
                while at(p) != "" and at(p) in "0123456789":
                    if number == 0:
                        return invalid
                    number = int(at(p)) if number is None else number * 10 + int(at(p))
                    if number > 255:
                        return invalid
                    p += 1
                seen += 1
                if seen in (2, 4):
                    piece += 1
            return None if seen == 4 and (compress is not None or piece == 8) else invalid
        if at(p) == ":":
            p += 1
            if p >= len(text):
                return invalid
        elif p < len(text):
            return invalid
        piece += 1
    return None if compress is not None or piece == 8 else invalid


def ipv4_number(part: str):
    """An IPv4 part as browsers read it (decimal, 0x hex, 0-prefixed octal), or None."""
    if not part:
        return None
    base = 10
    if len(part) >= 2 and part[0] == "0" and part[1] in "xX":
        part, base = part[2:], 16
    elif len(part) >= 2 and part[0] == "0":
        part, base = part[1:], 8
    if not part:
        return 0
    digits = {16: "0123456789abcdefABCDEF", 10: "0123456789", 8: "01234567"}[base]
    if any(c not in digits for c in part):
        return None
    value = int(part, base)
    return value if value < 2 ** 64 else None


def ends_in_a_number(host: str) -> bool:
    last = host[:-1] if host.endswith(".") else host
    last = last.rsplit(".", 1)[-1]
    if not last:
        return False
    return all(c in "0123456789" for c in last) or ipv4_number(last) is not None


def ipv4_fault(host: str):
    parts = host.split(".")
    if len(parts) > 1 and parts[-1] == "":
        parts.pop()
    numbers = [ipv4_number(part) for part in parts]
    if (len(parts) > 4 or None in numbers or any(n > 255 for n in numbers[:-1])
            or numbers[-1] >= 1 << (8 * (5 - len(numbers)))):
        return "invalid IPv4 address"
    return None


# International names are taken only where every reading agrees: the UTS #46
# mapping the launcher and browsers use, and the IDNA 2003 one Python has. They
# part over the characters IDNA 2003 drops or folds otherwise (sharp s, final
# sigma, joiners, soft hyphen, variation selectors), the fillers UTS #46 no
# longer takes, the ideographs whose decomposition was corrected after Unicode
# 3.2, characters IDNA 2003 does not know (assigned later), and right-to-left
# names, whose rules changed: a name with any of these is refused by both.
IDN_FAULT = "invalid international domain name"
LABEL_SEPARATORS = ".\u3002\uff0e\uff61"
READ_DIFFERENTLY = frozenset(
    "\u00ad\u00df\u034f\u03c2\u115f\u1160\u17b4\u17b5\u1806\u180b\u180c\u180d\u200b\u200c"
    "\u200d\u2060\u3164\uf951\ufeff\uffa0\U0002f868\U0002f874\U0002f91f\U0002f95f\U0002f9bf"
    + "".join(map(chr, range(0xFE00, 0xFE10))))
NAME_CATEGORIES = frozenset({"Ll", "Lm", "Lo", "Mn", "Mc", "Nd"})
# Characters a domain may hold by the browsers' rules that libcurl refuses in
# a host name: a launcher never requests a URL with one.
UNSENDABLE_HOST_CHARS = frozenset("!\"$&'()*+,;=`{}")


def assigned_by_unicode_3_2(c: str) -> bool:
    return unicodedata.ucd_3_2_0.category(c) != "Cn"


def agreed_name_character(c: str) -> bool:
    """A character of a name as the host has it: a letter, mark or digit of a
    left-to-right script that both readings know."""
    return (assigned_by_unicode_3_2(c) and c not in READ_DIFFERENTLY
            and unicodedata.category(c) in NAME_CATEGORIES
            and unicodedata.bidirectional(c) not in ("R", "AL", "AN"))


def hyphens_fault(label: str):
    if label.startswith("-") or label.endswith("-") or label[2:4] == "--":
        return IDN_FAULT
    return None


def unicode_label_fault(label: str):
    """What the launcher finds wrong with a label as the host has it, holding
    characters beyond ASCII, or None."""
    if not all(c.isascii() or agreed_name_character(c) for c in label):
        return IDN_FAULT
    if unicodedata.category(label[0]).startswith("M"):
        return IDN_FAULT
    return hyphens_fault(label)


def label_to_ascii(label: str):
    """(why the launcher refuses one label, or None; the label in ASCII).
    Labels too long or empty pass, as in browsers."""
    if label.isascii():
        label = label.lower()
        if not label.startswith("xn--"):
            return hyphens_fault(label), label
        # A punycode label must decode to a name already in its final form.
        try:
            decoded = label[4:].encode("ascii").decode("punycode")
            mapped = nameprep(decoded)
            again = "xn--" + decoded.encode("punycode").decode("ascii")
        except (UnicodeError, ValueError):
            return IDN_FAULT, label
        if decoded.isascii() or mapped != decoded or again != label:
            return IDN_FAULT, label
        return unicode_label_fault(decoded), label
    try:
        mapped = nameprep(label)
    except UnicodeError:
        return IDN_FAULT, label
    if any(c in LABEL_SEPARATORS for c in mapped):
        return IDN_FAULT, label
    if mapped.isascii():
        return label_to_ascii(mapped)
    fault = unicode_label_fault(mapped)
    return fault, "xn--" + mapped.encode("punycode").decode("ascii")


def host_to_ascii(text: str):
    """(why a launcher refuses text as the host of an https URL, or None; the
    host as a launcher requests it)."""
    if text.startswith("["):
        if not text.endswith("]"):
            return "invalid IPv6 address", None
        fault = ipv6_fault(text[1:-1])
        return fault, None if fault else ipv6_text(text[1:-1])
    if not text:
        return "empty host", None
    try:
        host = percent_decoded(text).decode("utf-8")
    except UnicodeDecodeError:
        return IDN_FAULT, None
    if any(not c.isascii() and (not assigned_by_unicode_3_2(c) or c in READ_DIFFERENTLY)
           for c in host):
        return IDN_FAULT, None
    labels = []
    start = 0
    for i, c in enumerate(host + "."):
        if c in LABEL_SEPARATORS:
            fault, label = label_to_ascii(host[start:i])
            if fault:
                return fault, None
            labels.append(label)
            start = i + 1
    host = ".".join(labels)
    if any(c in FORBIDDEN_HOST_CHARS or c < " " for c in host):
        return "invalid domain character", None
    if any(c in UNSENDABLE_HOST_CHARS for c in host):
        return "domain character a request cannot carry", None
    if ends_in_a_number(host):
        fault = ipv4_fault(host)
        return fault, None if fault else ipv4_text(host)
    return None, host


def host_fault(text: str):
    """Why a launcher refuses text as the host of an https URL, or None."""
    return host_to_ascii(text)[0]


def ipv4_text(host: str) -> str:
    parts = host.split(".")
    if len(parts) > 1 and parts[-1] == "":
        parts.pop()
    numbers = [ipv4_number(part) for part in parts]
    address = numbers[-1] + sum(n << (8 * (3 - i)) for i, n in enumerate(numbers[:-1]))
    return ".".join(str((address >> shift) & 0xFF) for shift in (24, 16, 8, 0))


def ipv6_text(text: str) -> str:
    """A valid IPv6 address with its longest run of two or more zero pieces
    compressed, as browsers write it."""
    pieces = [int(p, 16) for p in ipaddress.IPv6Address(text).exploded.split(":")]
    best, best_length, i = None, 1, 0
    while i < 8:
        j = i
        while j < 8 and pieces[j] == 0:
            j += 1
        if j - i > best_length:
            best, best_length = i, j - i
        i = max(j, i + 1)
    if best is None:
        return "[" + ":".join(f"{p:x}" for p in pieces) + "]"
    head = ":".join(f"{p:x}" for p in pieces[:best])
    tail = ":".join(f"{p:x}" for p in pieces[best + best_length:])
    return f"[{head}::{tail}]"


def url_path(path: str) -> str:
    """The path of an https URL after dot segments and backslashes (enough to
    tell "/" from any other path)."""
    if path[:1] in ("/", "\\"):
        path = path[1:]
    segments = []
    parts = path.replace("\\", "/").split("/")
    for i, segment in enumerate(parts):
        end = i == len(parts) - 1
        if segment.lower() in ("..", ".%2e", "%2e.", "%2e%2e"):
            if segments:
                segments.pop()
            if end:
                segments.append("")
        elif segment.lower() in (".", "%2e"):
            if end:
                segments.append("")
        else:
            segments.append(segment)
    return "".join("/" + segment for segment in segments) or "/"


PATH_ENCODED = frozenset(' "#<>?`{}')


def path_encoded(segment: str) -> str:
    """A path segment as a launcher requests it: existing escapes kept, other
    bytes of the path set escaped with upper-case digits."""
    return "".join(chr(b) if 0x20 < b < 0x7F and chr(b) not in PATH_ENCODED else f"%{b:02X}"
                   for b in segment.encode("utf-8", "surrogateescape"))


def with_final_slash(text: str) -> str:
    """A release host's base URL with its final slash, the form a launcher
    builds every document's URL on: a final backslash, which an https URL reads
    as a slash, becomes one, and a slash is added when the text ends in neither."""
    if text.endswith("\\"):
        text = text[:-1]
    return text if text.endswith("/") else text + "/"


def requested_url(text: str):
    """(why a launcher refuses text as an https URL, or None; the URL it
    requests for it, when it has no query, fragment or credentials)."""
    fault, parts = https_url(text)
    if fault:
        return fault, None
    _, path, _, _ = parts
    text = url_trimmed(text)
    authority = text.partition(":")[2].lstrip("/\\")
    cut = min((i for i, c in enumerate(authority) if c in "/\\?#"), default=len(authority))
    authority = authority[:cut].rpartition("@")[2]
    host, port = authority, None
    colon_at = authority.rfind(":")
    if colon_at >= 0 and colon_at > authority.rfind("]"):
        host, port = authority[:colon_at], authority[colon_at + 1:]
    port = f":{int(port)}" if port and int(port) != 443 else ""
    path = "/".join(path_encoded(segment) for segment in path.split("/"))
    return None, f"https://{host_to_ascii(host)[1]}{port}{path}"


def https_url(text: str):
    """(why a launcher refuses text as an https URL, or None; and when it takes
    it, whether it holds credentials, its path, query and fragment)."""
    text = url_trimmed(text)
    scheme, colon, rest = text.partition(":")
    if (not colon or not scheme or not scheme[0].isascii() or not scheme[0].isalpha()
            or any(not (c.isascii() and (c.isalnum() or c in "+-.")) for c in scheme)):
        return "relative URL without a base", None
    if scheme.lower() != "https":
        return "not an https URL", None
    rest, hash_mark, fragment = rest.partition("#")
    rest, question, query = rest.partition("?")
    rest = rest.lstrip("/\\")
    cut = min((i for i, c in enumerate(rest) if c in "/\\"), default=len(rest))
    authority, path = rest[:cut], rest[cut:]
    userinfo, at, authority = authority.rpartition("@")
    host, port = authority, None
    colon_at = authority.rfind(":")
    if colon_at >= 0 and colon_at > authority.rfind("]"):
        host, port = authority[:colon_at], authority[colon_at + 1:]
    fault = host_fault(host)
    if fault:
        return fault, None
    if port and (not all(c in "0123456789" for c in port) or int(port) > 65535):
        return "invalid port number", None
    user, _, password = userinfo.partition(":")
    return None, (bool(user or password), url_path(path), query if question else None,
                  fragment if hash_mark else None)


def base_url_fault(url: str):
    """Why a launcher refuses url (with its final "/") as the release host's, or None."""
    if len(url) < 8 or not url.startswith("https://"):
        return "must be an https:// URL"
    if any(c in url for c in "@?#"):
        return "must not contain credentials, a query or a fragment"
    fault, parts = https_url(url)
    return fault or unservable(url, parts[1])


HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def unservable(text: str, path: str):
    """Why common servers refuse every request under a base URL a browser still
    takes, or None: an empty label in its domain ("a..b"; one final dot is the
    root's), or a "%" in its path without two hex digits after it, or "%00"."""
    authority = url_trimmed(text).partition(":")[2].lstrip("/\\")
    cut = min((i for i, c in enumerate(authority) if c in "/\\"), default=len(authority))
    host = authority[:cut]
    colon_at = host.rfind(":")
    if colon_at >= 0 and colon_at > host.rfind("]"):
        host = host[:colon_at]
    host = host_to_ascii(host)[1]
    if not host.startswith("["):
        host = host[:-1] if host.endswith(".") else host
        if not host or host.startswith(".") or host.endswith(".") or ".." in host:
            return "empty domain label"
    at = path.find("%")
    while at >= 0:
        escape = path[at + 1:at + 3]
        if len(escape) != 2 or not set(escape) <= HEX_DIGITS or escape == "00":
            return "invalid percent escape in the path"
        at = path.find("%", at + 1)
    return None


def website_url_fault(url: str):
    """Why a launcher refuses url as the website's, or None."""
    fault, parts = https_url(url)
    if fault is None and parts != (False, "/", None, None):
        fault = "must be a credential-free website origin"
    return fault
