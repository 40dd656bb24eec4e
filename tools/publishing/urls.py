"""The launcher's URL rules.

The launcher reads its URLs (zav-launcher/net/url.cpp) by the WHATWG rules
for https: this is that parser's accept-or-refuse, with its reasons, for the
https URLs a distribution names. One table of cases runs against both."""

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


def label_fault(label: str):
    """What UTS #46 (ICU, hyphens checked, no STD3 rules) finds wrong with one
    ASCII label once lower-cased, or None; labels too long or empty pass, as in
    browsers. A punycode label must decode to a name that maps to itself."""
    if label.startswith("xn--"):
        try:
            decoded = label[4:].encode("ascii").decode("punycode")
            again = decoded.encode("idna").decode("ascii")
        except (UnicodeError, ValueError):
            return "invalid international domain name"
        if decoded.isascii() or again != label:
            return "invalid international domain name"
        return None
    if label.startswith("-") or label.endswith("-") or label[2:4] == "--":
        return "invalid international domain name"
    return None


def host_fault(text: str):
    """Why a launcher refuses text as the host of an https URL, or None."""
    if text.startswith("["):
        return ipv6_fault(text[1:-1]) if text.endswith("]") else "invalid IPv6 address"
    if not text:
        return "empty host"
    try:
        host = percent_decoded(text).decode("utf-8")
    except UnicodeDecodeError:
        return "invalid international domain name"
    if host.isascii():
        host = host.lower()
    else:
        try:
            host = host.encode("idna").decode("ascii").lower()
        except UnicodeError:
            return "invalid international domain name"
    for label in host.split("."):
        fault = label_fault(label)
        if fault:
            return fault
    if any(c in FORBIDDEN_HOST_CHARS or c < " " for c in host):
        return "invalid domain character"
    if ends_in_a_number(host):
        return ipv4_fault(host)
    return None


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
    return https_url(url)[0]


def website_url_fault(url: str):
    """Why a launcher refuses url as the website's, or None."""
    fault, parts = https_url(url)
    if fault is None and parts != (False, "/", None, None):
        fault = "must be a credential-free website origin"
    return fault
