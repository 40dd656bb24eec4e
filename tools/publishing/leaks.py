"""The signing key's secret half and its password wherever they hide in a file
that would ship: as they are, decoded, in base64, in UTF-16, escaped, URL-encoded
or wrapped over lines, and inside zip, tar, gzip, bzip2 and xz files.

The search rides on the one read that hashes the file and costs little
beside it: every chunk is searched once for the few forms that may lie in any
bytes, and for the forms only text takes, only where the chunk holds text.
Inside a file it opens at most OPENED_BYTES, its smallest members first: the
key and its password are small, so a key file, a config or a backup inside an
archive is what it looks for there, not a key buried in a texture."""

import base64
import bz2
import heapq
import io
import json
import lzma
import struct
import tarfile
import urllib.parse
import zlib

from . import zip_members

# Containers nest at most this deep (a zip in a tar in a gzip is 3).
MAX_DEPTH = 4
# What the search opens inside one file, nested containers included: the
# members of a zip or tar, smallest first while they fit, and the start of
# what a gzip, bzip2 or xz stream inflates to.
OPENED_BYTES = 512 << 10
READ_BYTES = 1 << 16

# Bytes of text: printable ASCII, tab and line ends. A form that only text
# takes (base64, an escape, a wrapped line) is looked for in a chunk without
# NUL bytes (text in any encoding but UTF-16), and in a binary chunk in every
# stretch of at least TEXT_RUN_BYTES of text, found by every SAMPLE-th byte.
TEXT = frozenset(range(0x20, 0x7F)) | frozenset(b"\t\n\r")
SAMPLE = 8
RUN_SAMPLES = 12
TEXT_RUN_BYTES = (RUN_SAMPLES + 1) * SAMPLE - 1
CLASSES = bytes(ord("t") if c in TEXT else ord(".") for c in range(256))
RUN = b"t" * RUN_SAMPLES

GZIP_MAGIC = b"\x1f\x8b"
ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")
XZ_MAGIC = b"\xfd7zXZ\x00"
STREAM_MAGICS = {"gzip": GZIP_MAGIC, "bzip2": b"BZh", "xz": XZ_MAGIC}
TAR_MAGIC_AT = 257
HEAD_BYTES = 263
# A wrapped or split line keeps one of two adjacent pieces of this length
# whole while its lines are at least twice as long.
PIECE = 20


def base64_forms(data: bytes):
    """What base64 of any file holding data certainly holds, whatever data's
    offset there: data's whole 3-byte groups at each of the three alignments."""
    forms = []
    for shift in range(3):
        whole = (len(data) - shift) // 3 * 3
        if whole >= 6:
            forms.append(base64.b64encode(data[shift:shift + whole]))
    return forms


def pieces(text: bytes):
    """Two adjacent pieces of text that a break every 40 or more characters
    (base64 wrapped at 64 or 76, a YAML block) or one split anywhere leaves
    one of whole; from the middle of text, away from its ends."""
    start = max(0, len(text) // 2 - PIECE)
    return [text[start:start + PIECE], text[start + PIECE:start + 2 * PIECE]]


def utf16_forms(text: str):
    """text in UTF-16: little-endian without its last byte, which big-endian
    then holds too when text is ASCII; else both."""
    little = text.encode("utf-16-le")
    if text.isascii():
        return [little[:-1]]
    return [little, text.encode("utf-16-be")]


class Needles:
    """The forms of the secrets: `anywhere` are looked for in every byte,
    `in_text` only where text lies. Each is (bytes, what)."""

    def __init__(self):
        self.anywhere, self.in_text = [], []
        self.seam, self.shortest = TEXT_RUN_BYTES, OPENED_BYTES

    def add(self, needle: bytes, what: str, anywhere=False) -> None:
        if not needle or any(needle == n for n, _ in self.anywhere + self.in_text):
            return
        # A form with bytes no text holds is looked for everywhere.
        anywhere = anywhere or not all(c in TEXT for c in needle)
        (self.anywhere if anywhere else self.in_text).append((needle, what))
        # A needle across two chunks lies in the bytes around the seam.
        self.seam = max(self.seam, len(needle))
        self.shortest = min(self.shortest, len(needle))

    def __bool__(self):
        return bool(self.anywhere or self.in_text)

    def find(self, data: bytes):
        """What the first needle found in data is, or None."""
        for needle, what in self.anywhere:
            if needle in data:
                return what
        if not self.in_text:
            return None
        if b"\0" not in data:
            return self.find_text(data)
        classes = data[::SAMPLE].translate(CLASSES)
        start = classes.find(RUN)
        while start >= 0:
            end = classes.find(b".", start)
            end = len(classes) if end < 0 else end
            # The stretch lies between the binary samples on either side.
            found = self.find_text(data[max(0, (start - 1) * SAMPLE):end * SAMPLE])
            if found:
                return found
            start = classes.find(RUN, end)
        return None

    def find_text(self, data: bytes):
        for needle, what in self.in_text:
            if needle in data:
                return what
        return None


def add_key(needles: Needles, sec: str) -> None:
    """The secret key in sec: its base64 line, whole or wrapped, in UTF-16 and
    in base64; the bytes the line decodes to (the key number and secret, sealed
    or not). Nothing when sec holds no minisign key."""
    try:
        with open(sec, "rb") as f:
            lines = f.read(4097).splitlines()
        line = lines[1].strip()
        raw = base64.b64decode(line, validate=True)
    except (OSError, IndexError, ValueError):
        return
    if len(raw) != 158:
        return
    what = f"the secret half of the signing key {sec}"
    for piece in pieces(line.rstrip(b"=")):
        needles.add(piece, what)
        # JSON may write "/" as "\/".
        needles.add(piece.replace(b"/", b"\\/"), what)
    needles.add(raw[54:], what + " (decoded)", anywhere=True)
    for form in utf16_forms(line.decode("ascii")[:64]):
        needles.add(form, what + " (in UTF-16)")
    for form in base64_forms(line):
        for piece in pieces(form):
            needles.add(piece, what + " (in base64)")


def add_password(needles: Needles, password_file) -> None:
    """The password as the tool reads it, as it is, in UTF-16, in base64, and
    as a URL, JSON or a .env file escapes it."""
    if password_file is None:
        return
    try:
        with open(password_file, "rb") as f:
            word = f.readline().rstrip(b"\r\n")
    except OSError:
        return
    if not word:
        return
    what = f"the key's password from {password_file}"
    needles.add(word, what, anywhere=True)
    for form in base64_forms(word):
        needles.add(form, what + " (in base64)")
    needles.add(urllib.parse.quote(word, safe="").encode("ascii"), what + " (URL-encoded)")
    needles.add(urllib.parse.quote_plus(word, safe="").encode("ascii"),
                what + " (URL-encoded)")
    # A .env file escapes "#" alone, or every sign a shell reads.
    needles.add(word.replace(b"#", b"\\#"), what + " (escaped)")
    escaped = b"".join(b"\\" + bytes([c]) if c in b"\\\"'#$` " else bytes([c]) for c in word)
    needles.add(escaped, what + " (escaped)")
    try:
        text = word.decode("utf-8")
    except UnicodeDecodeError:
        return
    for form in utf16_forms(text):
        needles.add(form, what + " (in UTF-16)", anywhere=True)
    for ascii_only in (True, False):
        needles.add(json.dumps(text, ensure_ascii=ascii_only)[1:-1].encode("utf-8"),
                    what + " (escaped)")


def needles_of(key_dir: str, password_file=None) -> Needles:
    """Every needle of --key and --password-file."""
    needles = Needles()
    add_key(needles, f"{key_dir}/minisign.key")
    add_password(needles, password_file)
    return needles


def container_kind(head: bytes):
    if head.startswith(GZIP_MAGIC):
        return "gzip"
    if head.startswith(b"BZh") and head[4:10] == b"1AY&SY":
        return "bzip2"
    if head.startswith(XZ_MAGIC):
        return "xz"
    if head.startswith(ZIP_MAGICS):
        return "zip"
    if head[TAR_MAGIC_AT:TAR_MAGIC_AT + 5] == b"ustar":
        return "tar"
    return None


# What a member or stream the standard library cannot read raises: it was
# searched as its bytes, as every byte of the file was.
UNREADABLE = (zip_members.ZipError, tarfile.TarError, zlib.error, lzma.LZMAError, EOFError,
              ValueError, OSError, struct.error)


class Search:
    """Fed a file's bytes in order, chunk by chunk; finish says what it
    holds: (what, the member path inside the file or "") or None."""

    def __init__(self, needles: Needles, depth=0, budget=None):
        self.needles, self.depth = needles, depth
        self.budget = budget if budget is not None else [OPENED_BYTES]
        self.tail, self.head = b"", b""
        self.found = None

    def feed(self, chunk: bytes) -> None:
        if self.found or not chunk or not self.needles:
            return
        if len(self.head) < HEAD_BYTES:
            self.head += chunk[:HEAD_BYTES - len(self.head)]
        seam = self.needles.seam
        if self.tail:
            self.found = self.needles.find(self.tail + chunk[:seam])
        if not self.found:
            self.found = self.needles.find(chunk)
        self.tail = chunk[-seam:] if len(chunk) >= seam else (self.tail + chunk)[-seam:]

    def finish(self, reopen):
        """reopen gives the file again, to open what it holds, as a binary
        file object to read and seek."""
        if self.found:
            return self.found, ""
        kind = container_kind(self.head)
        if kind is None or self.depth >= MAX_DEPTH or self.budget[0] <= 0 or not self.needles:
            return None
        with reopen() as f:
            if kind in ("zip", "tar"):
                return self.search_members(kind, f)
            return self.search_stream(kind, f)

    def search_inside(self, data: bytes):
        inner = Search(self.needles, self.depth + 1, self.budget)
        inner.feed(data)
        return inner.finish(lambda: io.BytesIO(data))

    def search_stream(self, kind: str, f):
        """The start of what a gzip, bzip2 or xz stream inflates to, searched as
        a file."""
        limit = self.budget[0]
        out, taken = [], 0
        inflater = new_inflater(kind)
        try:
            data = f.read(READ_BYTES)
            while data and taken < limit:
                out.append(inflater.decompress(data, limit - taken))
                taken += len(out[-1])
                if not inflater.eof:
                    data = f.read(READ_BYTES)
                    continue
                # Streams may follow one another.
                data = inflater.unused_data or f.read(READ_BYTES)
                if not data.startswith(STREAM_MAGICS[kind]):
                    break
                inflater = new_inflater(kind)
        except UNREADABLE:
            pass  # what it inflated to so far is searched
        self.budget[0] -= taken
        return self.search_inside(b"".join(out))

    def search_members(self, kind: str, f):
        """The members of a zip or tar, smallest first, each searched as a file
        while the budget lasts."""
        smallest = Smallest(self.budget[0], self.needles.shortest)
        try:
            if kind == "zip":
                for member in zip_members.members(f):
                    smallest.offer(member.size, member.name, member)

                def read(member, size):
                    return zip_members.read(f, member)
            else:
                archive = tarfile.open(fileobj=f, mode="r:")
                for info in archive:
                    if info.isfile():
                        smallest.offer(info.size, info.name, info)
                    archive.members.clear()  # a long tar's headers are not kept

                def read(info, size):
                    with archive.extractfile(info) as stream:
                        return stream.read(size)
        except UNREADABLE:
            return None  # not an archive after all: its bytes were searched as they are
        for size, name, info in smallest.members():
            if size > self.budget[0]:
                break  # what the members held inside them took the rest
            try:
                data = read(info, size)
            except UNREADABLE:
                continue  # encrypted or of a method the standard library lacks
            self.budget[0] -= len(data)
            found = self.search_inside(data)
            if found:
                return found[0], name + ("/" + found[1] if found[1] else "")
        return None


class Smallest:
    """The smallest members offered that fit in budget bytes together, each
    at least as long as the shortest needle."""

    def __init__(self, budget: int, shortest: int):
        self.budget, self.shortest = budget, shortest
        self.heap, self.total, self.offered = [], 0, 0

    def offer(self, size: int, name: str, info) -> None:
        if not self.shortest <= size <= self.budget:
            return
        self.offered += 1
        heapq.heappush(self.heap, (-size, self.offered, name, info))
        self.total += size
        while self.total > self.budget:
            self.total += heapq.heappop(self.heap)[0]

    def members(self):
        """(size, name, info) of each, smallest first."""
        return [(-size, name, info) for size, _, name, info in sorted(self.heap, reverse=True)]


def new_inflater(kind: str):
    if kind == "gzip":
        return zlib.decompressobj(31)
    if kind == "bzip2":
        return bz2.BZ2Decompressor()
    return lzma.LZMADecompressor(lzma.FORMAT_XZ)

