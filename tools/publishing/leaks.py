"""The signing key's secret half and its password wherever they hide in a file
that would ship: as text, decoded, in base64, or inside a tar, gzip or zip.
The search is fed the chunks of the one read that hashes the file; only a
zip or tar is kept in memory (up to CONTAINER_BYTES) to open its members."""

import base64
import io
import os
import tarfile
import zipfile
import zlib

from .limits import CHUNK_BYTES

# Containers nest at most this deep (a zip in a tar in a gzip is 3).
MAX_DEPTH = 4
# A zip or tar larger than this is searched as bytes only: its stored members
# lie in those bytes as they are, a compressed member inside it is not opened.
CONTAINER_BYTES = 64 << 20
# What one file may inflate to before the search stops looking inside it.
INFLATED_BYTES = 1 << 32
GZIP_MAGIC = b"\x1f\x8b"
ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")
TAR_MAGIC_AT = 257
HEAD_BYTES = 263


def base64_forms(data: bytes):
    """What base64 of any file holding data certainly holds, whatever data's
    offset there: data's whole 3-byte groups at each of the three alignments."""
    forms = []
    for shift in range(3):
        whole = (len(data) - shift) // 3 * 3
        if whole >= 6:
            forms.append(base64.b64encode(data[shift:shift + whole]))
    return forms


def wrapped_base64_forms(text: bytes):
    """As base64_forms, for a longer text whose base64 may be wrapped in lines
    of 64 or 76: two 16-character pieces 32 apart at each alignment, so a line
    end breaks at most one of them."""
    forms = []
    for encoded in base64_forms(text[:60]):
        forms += [encoded[4:20], encoded[36:52]]
    return forms


def key_needles(sec: str):
    """(bytes, what) of the secret key in sec: its base64 line, the bytes that
    line decodes to (the key number and secret, sealed or not) and its line in
    base64. None when sec holds no minisign key."""
    try:
        with open(sec, "rb") as f:
            lines = f.read(4097).splitlines()
        line = lines[1].strip()
        raw = base64.b64decode(line, validate=True)
    except (OSError, IndexError, ValueError):
        return []
    if len(raw) != 158:
        return []
    what = f"the secret half of the signing key {sec}"
    return ([(line, what), (raw[54:], what + " (decoded)")] +
            [(form, what + " (in base64)") for form in wrapped_base64_forms(line)])


def password_needles(password_file):
    """(bytes, what) of the password as the tool reads it, as text and in base64."""
    if password_file is None:
        return []
    try:
        with open(password_file, "rb") as f:
            word = f.readline().rstrip(b"\r\n")
    except OSError:
        return []
    if not word:
        return []
    what = f"the key's password from {password_file}"
    return [(word, what)] + [(form, what + " (in base64)") for form in base64_forms(word)]


def needles_of(key_dir: str, password_file=None):
    """Every needle of --key and --password-file."""
    return key_needles(os.path.join(key_dir, "minisign.key")) + password_needles(password_file)


class Search:
    """Fed a stream's bytes in order, chunk by chunk; found is (what, the member
    path inside the file or "") once a needle turns up."""

    def __init__(self, needles, depth=0):
        self.needles, self.depth = needles, depth
        self.longest = max((len(n) for n, _ in needles), default=1)
        self.tail = b""
        self.found = None
        self.kind = None
        self.pending = []
        self.pending_bytes = 0
        self.kept, self.kept_bytes = [], 0
        self.inflater, self.inner, self.inflated = None, None, 0

    def feed(self, chunk: bytes) -> None:
        if self.found or not chunk or not self.needles:
            return
        seam = self.tail + chunk[:self.longest - 1]
        for needle, what in self.needles:
            if needle in seam or needle in chunk:
                self.found = (what, "")
                return
        keep = max(self.longest - 1, 1)
        self.tail = chunk[-keep:] if len(chunk) >= keep else (self.tail + chunk)[-keep:]
        if self.kind is None:
            self.pending.append(chunk)
            self.pending_bytes += len(chunk)
            if self.pending_bytes >= HEAD_BYTES:
                self.decide()
        else:
            self.take(chunk)

    def decide(self) -> None:
        head = b"".join(self.pending)[:HEAD_BYTES]
        self.kind = "plain"
        if self.depth < MAX_DEPTH:
            if head.startswith(GZIP_MAGIC):
                self.kind = "gzip"
                self.inflater, self.inner = zlib.decompressobj(31), Search(self.needles,
                                                                           self.depth + 1)
            elif head.startswith(ZIP_MAGICS) or head[TAR_MAGIC_AT:TAR_MAGIC_AT + 5] == b"ustar":
                self.kind = "archive"
        pending, self.pending = self.pending, []
        for chunk in pending:
            self.take(chunk)

    def take(self, chunk: bytes) -> None:
        if self.kind == "gzip":
            self.inflate(chunk)
        elif self.kind == "archive" and self.kept is not None:
            self.kept_bytes += len(chunk)
            if self.kept_bytes > CONTAINER_BYTES:
                self.kept = None
            else:
                self.kept.append(chunk)

    def inflate(self, data: bytes) -> None:
        try:
            while self.inflater is not None and (data or self.inflater.unconsumed_tail):
                out = self.inflater.decompress(data or self.inflater.unconsumed_tail, CHUNK_BYTES)
                data = b""
                self.inflated += len(out)
                self.inner.feed(out)
                if self.inner.found or self.inflated > INFLATED_BYTES:
                    self.inflater = None
                elif self.inflater.eof:
                    # gzip allows members one after the other.
                    data = self.inflater.unused_data
                    self.inflater = zlib.decompressobj(31) if data.startswith(GZIP_MAGIC) else None
        except zlib.error:
            self.inflater = None  # not a gzip after all: its bytes were searched as they are

    def finish(self):
        if self.found:
            return self.found
        if self.kind is None and self.pending:
            self.decide()
        if self.kind == "gzip":
            found = self.inner.finish()
            if found:
                self.found = found
        elif self.kind == "archive" and self.kept:
            self.found = self.search_members(b"".join(self.kept))
            self.kept = None
        return self.found

    def search_members(self, data: bytes):
        """The members of the zip or tar data, each searched as a file."""
        budget = [INFLATED_BYTES]

        def member(name, stream):
            inner = Search(self.needles, self.depth + 1)
            while budget[0] > 0:
                chunk = stream.read(CHUNK_BYTES)
                if not chunk:
                    break
                budget[0] -= len(chunk)
                inner.feed(chunk)
                if inner.found:
                    break
            found = inner.finish()
            if found:
                return found[0], name + ("/" + found[1] if found[1] else "")
            return None

        try:
            if data.startswith(ZIP_MAGICS):
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    for info in z.infolist():
                        if info.is_dir():
                            continue
                        try:
                            with z.open(info) as stream:
                                found = member(info.filename, stream)
                        except (RuntimeError, NotImplementedError, zipfile.BadZipFile, zlib.error,
                                EOFError, ValueError):
                            continue  # encrypted or of a method stdlib lacks
                        if found:
                            return found
            else:
                with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as t:
                    for info in t:
                        stream = t.extractfile(info) if info.isfile() else None
                        if stream is not None:
                            found = member(info.name, stream)
                            if found:
                                return found
        except (zipfile.BadZipFile, tarfile.TarError, EOFError, ValueError, OSError):
            pass  # not an archive after all: its bytes were searched as they are
        return None
