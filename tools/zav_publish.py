#!/usr/bin/env python3
"""zav_publish.py - publishes Tarvenholt releases on a release host tree.

The tree it writes below --out is what the launcher fetches from a release host:

    objects/sha256/<h[0:2]>/<h>          every release file, named by its SHA-256
    releases/<release id>/manifest.json   the canonical release manifest
    releases/<release id>/manifest.json.minisig
    channels/<channel>.json               the canonical channel pointer
    channels/<channel>.json.minisig

Documents are written in the launcher's one canonical byte form and signed
with the real `minisign` CLI (prehashed Ed25519). Each signature carries the
trusted comment "zav/1 <kind> <id> <seq> <sha256 of the document bytes>".

Commands (all print one JSON object describing what they wrote):

  keygen  --key DIR [--force] [--password-file FILE]
      Makes DIR/minisign.pub and DIR/minisign.key: without a password
      (`minisign -G -W`), or protected by the first line of FILE. A pair DIR
      holds is kept as it is (--password-file must then be its password);
      --password-file over a key without a password, or one half of a pair
      without the other, is refused.

  distribution --key DIR --package FOLDER --base-url URL --channel NAME
          --client-args "ARG ..." [--website-url URL]
      Writes FOLDER/distribution.json for a launcher package, with DIR's
      public key, checked by the rules a launcher reads it with (its URLs by
      the launcher's URL parser's).

  release --key DIR --out HOST --release-id ID --release-seq N --from FOLDER
          [--entry PATH] [--min-launcher N] [--created UNIX] [--record-sha256 HEX]
      Stores every file of FOLDER as an object and writes the signed manifest.
      --entry defaults to the only file whose name ends in ".exe".

  channel --key DIR --out HOST --channel NAME --seq N --release-id ID
          [--issued UNIX] [--expires UNIX | --lifetime SECS]
      Writes the signed pointer naming releases/ID/manifest.json as it stands on HOST.
      --issued defaults to now, --lifetime to 7 days.

  publish  the two above in one go: every option of both; --release-seq defaults
           to --seq, or for a launcher release to the build's own.

A launcher release's release_seq is the build_seq the build itself names:
the tool runs it with --self-check, as a launcher does before staging it.

A password-protected minisign.key is unlocked with the first line of
--password-file FILE, or, without that option, by minisign's own prompt when
the tool runs on a terminal.

Every argument is checked by the launcher's own rules before anything is
written, and every document is signed before the first byte lands on the host,
so a refused run (exit 1) leaves the host as it was. Refused: a release id
(a reserved device name such as "con" included), channel name or release
path that the launcher refuses, or a channel a launcher package cannot name
(a device name); a source file that is a link, not a regular file or
unreadable, or that changes while it is read (the manifest's size and hash
are those of the bytes stored); --out inside --from; --from or --out holding
--key's minisign.key or the --password-file; two paths that
name one file or folder once letter case is ignored; an entry that is not one
of the release's files or does not end in ".exe"; a platform other than
"windows-x86_64"; a minimum launcher revision above 3 (this launcher's); a
file, a release or a manifest above the launcher's sizes; a launcher release
(id "launcher-...") that is not one "Tarvenholt Launcher.exe" of at most
64 MiB, whose build does not answer --self-check with --release-seq as its
build_seq, or one on a game channel, or a game release on a "launcher-" channel;
a sequence number outside 1..2^53-1; a channel seq not above the one already on
the host (or, for a pointer whose signature does not verify, the one its
signature names); a `channel` to a release whose manifest has no valid
signature; an issue time more than 300 s ahead of this machine's clock; an
expiry not after the issue time, more than 31 days after it, or already past;
a release id already published with other bytes (published again as it is, a
release keeps its created time unless --created is given and only adds the
objects the host lacks); a document on the host signed by another key; an
object on the host whose size differs from the file's; another run holding
HOST/.zav-publish.lock (a run removes that file as it ends: it is no part of
the served tree). Each file is written as a temporary sibling and renamed
into place, every document flushed before the first rename; a run that fails
while copying objects removes those it added.

Only a document with a valid signature beside it is published: a run cut
short anywhere is finished by running the same command again, which also
removes the temporary files it left.

Exit status 0 on success, 2 on usage errors, 1 on any other failure.
"""

import argparse
import base64
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PLATFORM = "windows-x86_64"
FORMAT = 2
LAUNCHER_REVISION = 3
# The launcher's limits on release paths, documents and pointers.
MAX_PATH_BYTES = 160
MAX_PATH_SEGMENTS = 8
MAX_SEGMENT_BYTES = 100
MAX_SEQ = 2 ** 53 - 1
MAX_MANIFEST_BYTES = 33554432
MAX_MANIFEST_FILES = 200000
MAX_FILE_BYTES = 4294967296
MAX_TOTAL_BYTES = 68719476736
MAX_POINTER_LIFETIME = 2678400
POINTER_CLOCK_SKEW = 300
# A launcher release: the launcher's own channel and release ids start with
# this, and it holds one file, the launcher, of at most this size.
LAUNCHER_PREFIX = "launcher-"
LAUNCHER_ENTRY = "Tarvenholt Launcher.exe"
MAX_LAUNCHER_FILE_BYTES = 67108864
MAX_DISTRIBUTION_BYTES = 16384
CHUNK_BYTES = 1 << 20
# As long as a launcher waits for a build's --self-check answer.
SELF_CHECK_SECONDS = 30
PATH_CHARS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/ !&()-._")
LOWER = frozenset(b"abcdefghijklmnopqrstuvwxyz")
DIGITS = frozenset(b"0123456789")


class PublishError(Exception):
    pass


# --- canonical form ---------------------------------------------------------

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


# --- the launcher's name and path rules ---------------------------------------
# The same rules, and the same reason texts, as the release library's
# (zav-release/path.cpp); one table of cases runs against both.

def is_channel_name(name: str) -> bool:
    """^[a-z][a-z0-9-]{0,15}$"""
    raw = name.encode("utf-8", "surrogateescape")
    return (1 <= len(raw) <= 16 and raw[0] in LOWER
            and all(b in LOWER or b in DIGITS or b == ord("-") for b in raw))


def is_release_id(release_id: str) -> bool:
    """1 to 24 of a-z 0-9 . _ -, starting and ending with a letter or digit."""
    raw = release_id.encode("utf-8", "surrogateescape")
    alnum = LOWER | DIGITS
    return (1 <= len(raw) <= 24 and raw[0] in alnum and raw[-1] in alnum
            and all(b in alnum or b in b"._-" for b in raw))


def release_id_fault(release_id: str):
    """Why a launcher cannot install a release under this id, or None: the
    release id rule, then the path rule the id meets as its release's folder."""
    if not is_release_id(release_id):
        return "does not match the release id rule"
    return path_fault(release_id)


def quoted(text: str) -> str:
    r"""text in double quotes on one line, as the launcher shows a name: quote
    and backslash escaped, control and unprintable characters as \t \r \n \0
    or \u{hex}, a byte that is not UTF-8 as U+FFFD."""
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    short = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for c in text:
        if c in short:
            out.append(short[c])
        elif c != " " and not c.isprintable():
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def is_hash_text(text: str) -> bool:
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def is_reserved_device_name(segment: bytes) -> bool:
    """Windows refuses these stems in any case and with any extension."""
    stem = segment.split(b".", 1)[0].rstrip(b" ").lower()
    if stem in (b"con", b"prn", b"aux", b"nul"):
        return True
    return len(stem) == 4 and stem[:3] in (b"com", b"lpt") and stem[3] in DIGITS


def path_fault(path: str):
    """Why a launcher refuses the release path, or None."""
    raw = path.encode("utf-8", "surrogateescape")
    if not raw:
        return "empty"
    if len(raw) > MAX_PATH_BYTES:
        return "longer than 160 bytes"
    for byte in raw:
        if byte not in PATH_CHARS:
            if byte < 0x20 or byte == 0x7F:
                return "control character"
            if byte >= 0x80:
                return "non-ASCII byte"
            return "character outside A-Z a-z 0-9 space ! & ( ) - . _"
    if raw.startswith(b"/") or raw.endswith(b"/"):
        return "leading or trailing '/'"
    segments = raw.split(b"/")
    if len(segments) > MAX_PATH_SEGMENTS:
        return "more than 8 segments"
    for segment in segments:
        if not segment:
            return "empty segment"
        if len(segment) > MAX_SEGMENT_BYTES:
            return "segment longer than 100 bytes"
        if segment in (b".", b".."):
            return "'.' or '..' segment"
        if segment.startswith(b" "):
            return "segment starts with a space"
        if segment.endswith((b".", b" ")):
            return "segment ends with '.' or space"
        if is_reserved_device_name(segment):
            return "reserved device name"
    return None


def case_collision(paths):
    """The first two paths (in the given order) that name one file or folder
    once A-Z and a-z count as the same, or None."""
    def fold(text):
        return bytes(b + 0x20 if 0x41 <= b <= 0x5A else b
                     for b in text.encode("utf-8", "surrogateescape"))

    files = {}
    folders = {}  # folded folder -> (folder as written, the path that brought it in)
    for path in paths:
        folded = fold(path)
        if folded in files:
            return files[folded], path
        files[folded] = path
        segments = path.split("/")
        for depth in range(1, len(segments)):
            folder = "/".join(segments[:depth])
            seen = folders.setdefault(fold(folder), (folder, path))
            if seen[0] != folder:
                return seen[1], path
    # A name used both as a file and as a folder: the smallest folded name.
    clashes = sorted(f for f in folders if f in files)
    if clashes:
        return files[clashes[0]], folders[clashes[0]][1]
    return None


# --- the launcher's URL rules --------------------------------------------------
# The launcher reads its URLs (zav-launcher/net/url.cpp) by the WHATWG rules
# for https: this is that parser's accept-or-refuse, with its reasons, for the
# https URLs a distribution names. One table of cases runs against both.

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


# --- files and signing ------------------------------------------------------

def unreadable(path: str, e: OSError) -> PublishError:
    return PublishError(f"{path}: {e.strerror}; make it readable by this account or take it out "
                        "of the source folder")


def stamp_of(st: os.stat_result):
    """What changes when a file is written: its size and modification time."""
    return st.st_size, st.st_mtime_ns


def changed_source(path: str) -> PublishError:
    return PublishError(f"{path} changed while it was published; publish the release again")


def read_source(path: str, stamp, sink=None):
    """Reads a release file once through one descriptor, giving every chunk to
    sink as well; returns the SHA-256 and size of exactly the bytes read. A
    file whose size or time is not the listing's stamp, before or after the
    read, is refused: a file still being written never ships half-written."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError as e:
        raise unreadable(path, e)
    digest = hashlib.sha256()
    size = 0
    try:
        before = os.fstat(fd)
        while True:
            try:
                chunk = os.read(fd, CHUNK_BYTES)
            except OSError as e:
                raise unreadable(path, e)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
            if sink is not None:
                sink(chunk)
        after = os.fstat(fd)
    finally:
        os.close(fd)
    if stamp_of(before) != stamp or stamp_of(after) != stamp or size != stamp[0]:
        raise changed_source(path)
    return digest.hexdigest(), size


def temporary_sibling(folder: str, prefix: str):
    """A new file beside the target, with the mode a plain create would give
    it: the web server reads what lands on the host."""
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=prefix + ".", suffix=".tmp")
    mask = os.umask(0)
    os.umask(mask)
    try:
        os.fchmod(fd, 0o666 & ~mask)
    except OSError:
        os.close(fd)
        os.unlink(tmp)
        raise
    return fd, tmp


def host_write_error(path: str, e: OSError, remedy="run the same command again") -> PublishError:
    """A write on the host that failed, named by the file it was for (a full
    volume's error names no file of its own)."""
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        remedy = "free space on the host's volume, then run the same command again"
    return PublishError(f"{path}: {e.strerror}; {remedy}")


def write_file(path: str, data: bytes) -> None:
    """A temporary sibling, flushed, then renamed over the target."""
    tmp = stage_file(path, data)
    try:
        os.replace(tmp, path)
    except OSError as e:
        raise host_write_error(path, e)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def stage_file(path: str, data: bytes) -> str:
    """Writes and flushes data as a temporary sibling of path; returns its
    name. Nothing of it stays when that fails."""
    tmp = None
    try:
        fd, tmp = temporary_sibling(os.path.dirname(path), os.path.basename(path))
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        return tmp
    except OSError as e:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)
        raise host_write_error(path, e)


def copy_object(f, target: str) -> None:
    """Copies a release file (a manifest entry with its source and stamp) into
    the object store through a temporary sibling, hashing what it copies: the
    object lands only when its bytes are the ones the manifest names."""
    tmp = None
    try:
        fd, tmp = temporary_sibling(os.path.dirname(target), f["sha256"][:16])
        with os.fdopen(fd, "wb") as dst:
            copied = read_source(f["source"], f["stamp"], dst.write)
            dst.flush()
            os.fsync(dst.fileno())
        if copied != (f["sha256"], f["size"]):
            raise changed_source(f["source"])
        os.replace(tmp, target)
    except OSError as e:
        raise host_write_error(target, e)
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)


def run_minisign(args, answer="", terminal=False, what="minisign") -> None:
    """answer: what minisign reads for its password prompts; with terminal, the
    tool's own terminal answers them instead. A failure is told as what, then
    minisign's own last word on it (its prompts and progress come before)."""
    if terminal:
        proc = subprocess.run(["minisign", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    else:
        proc = subprocess.run(["minisign", *args], input=answer,
                              capture_output=True, text=True)
    if proc.returncode != 0:
        said = [line.strip() for line in proc.stderr.splitlines() if line.strip()]
        raise PublishError(f"{what} ({said[-1] if said else f'exit {proc.returncode}'})")


def read_password(password_file) -> str:
    try:
        with open(password_file, encoding="utf-8") as f:
            password = f.readline().rstrip("\r\n")
    except OSError as e:
        raise PublishError(f"{password_file}: {e.strerror}; pass a readable --password-file")
    if not password:
        raise PublishError(f"{password_file}: the first line is empty; write the key's password there")
    return password


def key_is_protected(sec: str) -> bool:
    """minisign's secret key names its KDF in bytes 2-3: "Sc" (scrypt) when protected."""
    try:
        with open(sec, encoding="ascii") as f:
            lines = f.read().splitlines()
        return base64.b64decode(lines[1])[2:4] == b"Sc"
    except (OSError, IndexError, ValueError, UnicodeDecodeError):
        raise PublishError(f"{sec}: not a minisign secret key; run keygen first")


def keygen(key_dir: str, force: bool = False, password_file=None) -> dict:
    """Makes the key pair, or keeps the one DIR holds. A kept key is never
    changed: --password-file does not protect a key made without a password,
    and a half of a pair is never completed by a new pair."""
    os.makedirs(key_dir, exist_ok=True)
    pub = os.path.join(key_dir, "minisign.pub")
    sec = os.path.join(key_dir, "minisign.key")
    have_pub, have_sec = os.path.lexists(pub), os.path.lexists(sec)
    if not force and have_sec and not have_pub:
        raise PublishError(f"{sec} has no minisign.pub beside it; recreate it with "
                           f"`minisign -R -s {sec} -p {pub}` (a new pair would replace the key "
                           "players trust; --force makes one)")
    if not force and have_pub and not have_sec:
        raise PublishError(f"{pub} has no minisign.key beside it: it is the key players trust, "
                           "kept apart from its secret half; sign where minisign.key is (a new "
                           "pair would replace it; --force makes one)")
    made = force or not have_sec
    if made:
        if password_file is None:
            run_minisign(["-G", "-f", "-W", "-p", pub, "-s", sec],
                         what=f"{sec}: minisign could not make the key pair")
        else:
            password = read_password(password_file)
            run_minisign(["-G", "-f", "-p", pub, "-s", sec], f"{password}\n{password}\n",
                         what=f"{sec}: minisign could not make the key pair")
    verifier = Verifier(key_dir)
    protected = key_is_protected(sec)
    if password_file is not None and not protected:
        raise PublishError(f"{sec} already exists without a password and keygen keeps an existing "
                           f"key as it is; protect it with `minisign -C -s {sec}` (a new pair "
                           "would replace the key players trust; --force makes one)")
    if password_file is not None and not made:
        # The kept key is said to be protected by this password only once it signs with it.
        sign(b"", key_dir, "zav/1 keygen", read_password(password_file) + "\n")
    return {"public_key": pub, "secret_key": sec, "key_line": verifier.key_line,
            "protected": protected}


def key_answer(key_dir: str, password_file):
    """What minisign reads to sign with the key: "" for an unprotected key, the
    password's line, or None when the terminal is to answer its prompt."""
    sec = os.path.join(key_dir, "minisign.key")
    if not os.path.exists(sec):
        raise PublishError(f"{sec}: no secret key; run keygen first")
    if not key_is_protected(sec):
        return ""
    if password_file is not None:
        return read_password(password_file) + "\n"
    if sys.stdin.isatty():
        return None
    raise PublishError(f"{sec} is password-protected; pass --password-file")


def sign(doc: bytes, key_dir: str, comment: str, answer, legacy=False) -> bytes:
    """The minisign signature of doc, made in a scratch folder of its own:
    nothing reaches the host before every signature of the run exists."""
    scratch = tempfile.mkdtemp(prefix="zav-publish-sign-")
    try:
        doc_path = os.path.join(scratch, "document")
        try:
            with open(doc_path, "wb") as f:
                f.write(doc)
        except OSError as e:
            raise PublishError(f"{scratch}: {e.strerror}; the documents are signed in the "
                               "temporary folder (TMPDIR), make room there")
        args = ["-S", "-s", os.path.join(key_dir, "minisign.key"), "-m", doc_path,
                "-x", doc_path + ".minisig", "-c", "signature from zav_publish", "-t", comment]
        if legacy:
            args.insert(1, "-l")
        sec = os.path.join(key_dir, "minisign.key")
        hint = "; check the password in --password-file" if answer not in (None, "") else ""
        try:
            run_minisign(args, answer or "", terminal=answer is None,
                         what=f"{sec}: minisign could not sign with it")
        except PublishError as e:
            # The scratch folder means nothing to the publisher.
            raise PublishError(str(e).replace(doc_path, "the document") + hint)
        with open(doc_path + ".minisig", "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def trusted_comment(kind: str, doc_id: str, seq: int, doc: bytes) -> str:
    return f"zav/1 {kind} {doc_id} {seq} {hashlib.sha256(doc).hexdigest()}"


# --- what players' launchers accept of the host ---------------------------------

def key_id(line: bytes, size: int):
    """The key id that a minisign key line (42 bytes) or signature line (74
    bytes) names, with its algorithm, or None."""
    try:
        raw = base64.b64decode(line, validate=True)
    except ValueError:
        return None
    return (raw[:2], raw[2:10]) if len(raw) == size else None


class Judgement:
    """valid: the signature is the key's over the document, prehashed, with this
    tool's trusted comment for it; seq: the seq that comment names, if any."""

    def __init__(self, valid: bool, seq=None):
        self.valid = valid
        self.seq = seq


class Verifier:
    """Judges signatures on the host by the public half of --key."""

    def __init__(self, key_dir: str):
        self.pub = os.path.join(key_dir, "minisign.pub")
        try:
            with open(self.pub, "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            raise PublishError(f"{self.pub}: no public key; keep the key's minisign.pub beside "
                               "minisign.key")
        except OSError as e:
            raise PublishError(f"{self.pub}: {e.strerror}")
        found = key_id(lines[1], 42) if len(lines) == 2 else None
        if found is None:
            raise PublishError(f"{self.pub}: not a minisign public key; restore it from the "
                               "key's backup, or recreate it with `minisign -R`")
        self.key_id = found[1]
        self.key_line = lines[1].decode("ascii")

    def judge(self, path: str, doc: bytes, signature: bytes, kind: str, doc_id: str) -> Judgement:
        """Refuses a signature by another key: the host is someone else's, or
        --key is not the key its players trust."""
        lines = signature.split(b"\n")
        found = key_id(lines[1], 74) if len(lines) >= 4 else None
        if found is None:
            return Judgement(False)
        algorithm, signer = found
        if signer != self.key_id:
            raise PublishError(f"{path}.minisig is signed by another key than {self.pub}; pass "
                               "the --key this host is signed with")
        prefix = b"trusted comment: "
        words = lines[2][len(prefix):].split(b" ") if lines[2].startswith(prefix) else []
        if (len(words) != 5 or words[0] != b"zav/1" or words[1] != kind.encode()
                or words[2] != doc_id.encode() or not words[3].isdigit()):
            return Judgement(False)
        seq = int(words[3])
        if algorithm != b"ED" or words[4] != hashlib.sha256(doc).hexdigest().encode():
            return Judgement(False, seq)
        return Judgement(self.verifies(doc, signature), seq)

    def verifies(self, doc: bytes, signature: bytes) -> bool:
        scratch = tempfile.mkdtemp(prefix="zav-publish-verify-")
        try:
            doc_path = os.path.join(scratch, "document")
            with open(doc_path, "wb") as f:
                f.write(doc)
            with open(doc_path + ".minisig", "wb") as f:
                f.write(signature)
            proc = subprocess.run(["minisign", "-V", "-q", "-p", self.pub, "-m", doc_path,
                                   "-x", doc_path + ".minisig"], stdin=subprocess.DEVNULL,
                                  capture_output=True)
            return proc.returncode == 0
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def host_document(out: str, relpath: str, verifier: Verifier, kind: str, doc_id: str):
    """A signed document on the host, as (bytes, Judgement), or (None, None).
    Only a document with a valid signature beside it is published: a run cut
    short between the two renames leaves one that is not."""
    doc = read_host_file(out, relpath)
    if doc is None:
        return None, None
    signature = read_host_file(out, relpath + ".minisig")
    if signature is None:
        return doc, Judgement(False)
    return doc, verifier.judge(os.path.join(out, relpath), doc, signature, kind, doc_id)


LOCK_NAME = ".zav-publish.lock"


class HostLock:
    """An exclusive lock on --out for the whole run. The kernel drops it with
    the process, so a killed run leaves nothing that blocks the next one. Its
    file is on the host only while a run holds it (or after a killed run,
    until the next run ends): it is no part of what the host serves."""

    def __init__(self, out: str):
        self.out = out
        self.path = os.path.join(out, LOCK_NAME)
        self.wrote = False
        # The folders this run makes, removed again when it writes nothing.
        self.made = []
        folder = os.path.abspath(out)
        while not os.path.lexists(folder):
            self.made.append(folder)
            folder = os.path.dirname(folder)
        try:
            os.makedirs(out, exist_ok=True)
        except OSError as e:
            self.tidy()
            raise host_write_error(e.filename or out, e, "pass an --out this account may write")
        # A run that ends removes the file: one that opened it just before
        # then locks a file no longer there, and takes the new one instead.
        for _ in range(3):
            try:
                self.fd = self.open()
            except OSError as e:
                self.tidy()
                raise host_write_error(self.path, e, "pass an --out this account may write")
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(self.fd)
                self.tidy()
                raise PublishError(f"{self.path} is held by another zav_publish.py run on this "
                                   "host; let it end, then run this command again")
            if self.is_current():
                return
            os.close(self.fd)
        self.tidy()
        raise PublishError(f"{self.path} is held by another zav_publish.py run on this "
                           "host; let it end, then run this command again")

    def open(self) -> int:
        flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
        return os.open(self.path, flags, 0o666)

    def is_current(self) -> bool:
        """Whether the locked file is the one at the lock's path."""
        try:
            return os.fstat(self.fd).st_ino == os.lstat(self.path).st_ino
        except FileNotFoundError:
            return False

    def release(self) -> None:
        if self.is_current():
            with contextlib.suppress(OSError):
                os.unlink(self.path)
        os.close(self.fd)
        if not self.wrote:
            self.tidy()

    def tidy(self) -> None:
        """A run that writes nothing leaves the host as it found it."""
        with contextlib.suppress(OSError):
            for folder in self.made:
                os.rmdir(folder)


# The temporary siblings write_file and copy_object make in each folder.
TEMPORARY_OBJECT = re.compile(r"[0-9a-f]{16}\.[a-z0-9_]{8}\.tmp")
TEMPORARY_DOCUMENT = re.compile(r"[a-z0-9._-]+\.json(\.minisig)?\.[a-z0-9_]{8}\.tmp")


def remove_temporaries(out: str) -> None:
    """Removes what runs killed before a rename left behind; under the lock,
    no other run is writing one."""
    def folders_in(folder):
        try:
            return [e.path for e in os.scandir(folder) if e.is_dir(follow_symlinks=False)]
        except (FileNotFoundError, NotADirectoryError):
            return []

    places = [(os.path.join(out, "channels"), TEMPORARY_DOCUMENT)]
    places += [(f, TEMPORARY_DOCUMENT) for f in folders_in(os.path.join(out, "releases"))]
    places += [(f, TEMPORARY_OBJECT) for f in folders_in(os.path.join(out, "objects", "sha256"))]
    for folder, pattern in places:
        try:
            entries = list(os.scandir(folder))
        except (FileNotFoundError, NotADirectoryError):
            continue
        for entry in entries:
            if pattern.fullmatch(entry.name) and entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)


class Publication:
    """Everything one run puts on the host, written only once all of it is
    checked and signed: objects first, then each document with its signature."""

    def __init__(self, out: str, verifier: Verifier):
        self.out = out
        self.verifier = verifier
        self.objects = []    # the release's file entries
        self.documents = []  # (path below out, bytes)
        self.landed = False  # whether anything of the run stays on the host

    def add_document(self, relpath: str, doc: bytes, signature: bytes, kind: str,
                     doc_id: str) -> None:
        # The next run judges the host by minisign.pub: what it would not take
        # for published never lands.
        try:
            valid = self.verifier.judge(os.path.join(self.out, relpath), doc, signature, kind,
                                        doc_id).valid
        except PublishError:
            valid = False
        if not valid:
            raise PublishError(f"{self.verifier.pub} does not verify what minisign.key beside it "
                               "signs; keep the two files of one key pair together")
        self.documents.append((relpath, doc))
        self.documents.append((relpath + ".minisig", signature))

    def write(self) -> None:
        remove_temporaries(self.out)
        self.write_objects()
        self.landed = True
        # Every document is flushed to the host before the first rename: a
        # full volume never leaves a document without its signature.
        staged = []
        try:
            for relpath, data in self.documents:
                path = os.path.join(self.out, relpath)
                staged.append((stage_file(path, data), path))
            while staged:
                tmp, path = staged[0]
                try:
                    os.replace(tmp, path)
                except OSError as e:
                    raise host_write_error(path, e)
                staged.pop(0)
        finally:
            for tmp, _ in staged:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)

    def write_objects(self) -> None:
        """Copies the objects the host lacks. When one fails (a source file
        changed, a full volume), the ones this run added go again: no document
        names them yet, and the host stays as it was."""
        added = []
        try:
            for f in self.objects:
                target = os.path.join(self.out, object_relpath(f["sha256"]))
                if os.path.exists(target):
                    continue
                folders = [f for f in (os.path.dirname(target), os.path.dirname(
                    os.path.dirname(target)), os.path.join(self.out, "objects"))
                           if not os.path.lexists(f)]
                added.append((target, folders))
                copy_object(f, target)
        except BaseException:
            for target, folders in reversed(added):
                with contextlib.suppress(OSError):
                    if os.path.lexists(target):
                        os.unlink(target)
                    for folder in folders:
                        os.rmdir(folder)
            raise


def object_relpath(sha256: str) -> str:
    return os.path.join("objects", "sha256", sha256[:2], sha256)


# --- documents --------------------------------------------------------------

def list_release_files(folder: str):
    """Every regular file below folder as (release path, full path), sorted by
    the release path's bytes, once each passes the launcher's path rules."""
    if not os.path.isdir(folder):
        raise PublishError(f"{folder}: not a folder; pass the folder of the release's files as --from")
    found = []
    def refuse(e: OSError):
        # os.walk would leave a folder it cannot list out of the release.
        raise unreadable(e.filename, e)

    for dirpath, dirnames, filenames in os.walk(folder, onerror=refuse):
        dirnames.sort()
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            # A launcher installs regular files only: a link would either be
            # left out of the release or copy what it points at.
            if os.path.islink(full):
                raise PublishError(f"{full}: a link; a release holds regular files only, "
                                   "put the file itself there")
            if name in filenames:
                if not os.path.isfile(full):
                    raise PublishError(f"{full}: not a regular file; take it out of the "
                                       "source folder")
                found.append((rel, full))
    found.sort(key=lambda item: item[0].encode("utf-8", "surrogateescape"))
    for rel, _ in found:
        fault = path_fault(rel)
        if fault:
            raise PublishError(f"release path {quoted(rel)}: {fault}; no launcher installs it, "
                               "rename it in the source folder")
    collision = case_collision([rel for rel, _ in found])
    if collision:
        raise PublishError(f"release paths {quoted(collision[0])} and {quoted(collision[1])} name one file "
                           "or folder once letter case is ignored; no launcher installs both, "
                           "rename one")
    if len(found) > MAX_MANIFEST_FILES:
        raise PublishError(f"{folder}: {len(found)} files; a release holds at most "
                           f"{MAX_MANIFEST_FILES}")
    return found


def release_files(folder: str):
    """The manifest's file entries, with the source of each."""
    files = []
    for rel, full in list_release_files(folder):
        try:
            stamp = stamp_of(os.lstat(full))
        except OSError as e:
            raise unreadable(full, e)
        if stamp[0] > MAX_FILE_BYTES:
            raise PublishError(f"{full}: {stamp[0]} bytes; a release file holds at most "
                               f"{MAX_FILE_BYTES}")
        files.append({"path": rel, "size": stamp[0], "source": full, "stamp": stamp})
    total = sum(f["size"] for f in files)
    if total > MAX_TOTAL_BYTES:
        raise PublishError(f"{folder}: {total} bytes; a release holds at most {MAX_TOTAL_BYTES}")
    # Hashed once every size passes: a refused release is not read at all.
    for f in files:
        f["sha256"], _ = read_source(f["source"], f["stamp"])
    return files


def pick_entry(files, entry):
    if entry is not None:
        return entry
    exes = [f["path"] for f in files if f["path"].lower().endswith(".exe")]
    if len(exes) != 1:
        raise PublishError(f"the source folder holds {len(exes)} .exe files; name the game "
                           "client's with --entry")
    return exes[0]


def check_exe_suffix(entry: str) -> None:
    if len(entry) < 4 or entry[-4:].lower() != ".exe":
        raise PublishError(f"entry {quoted(entry)} does not end in .exe; every launcher refuses it, "
                           "name the game client's executable with --entry")


def check_entry(files, entry: str) -> None:
    check_exe_suffix(entry)
    if entry not in (f["path"] for f in files):
        raise PublishError(f"--entry {quoted(entry)} is not one of the release's files; name a file "
                           "of the source folder, as its path below it")


def manifest_record(a, files, entry: str, platform: str, created=None) -> dict:
    record = a.record_sha256
    if record is None:
        listing = "".join(f"{f['path']}\0{f['size']}\0{f['sha256']}\n" for f in files)
        record = hashlib.sha256(listing.encode("utf-8", "surrogateescape")).hexdigest()
    return {
        "format": FORMAT,
        "kind": "zav-manifest",
        "release_id": a.release_id,
        "release_seq": a.release_seq,
        "platform": platform,
        "created_unix": (created if created is not None
                         else a.created if a.created is not None else int(time.time())),
        "min_launcher": a.min_launcher,
        "entry": entry,
        "record_sha256": record,
        "totals": {"files": len(files), "bytes": sum(f["size"] for f in files)},
        "files": [{"path": f["path"], "size": f["size"], "sha256": f["sha256"]} for f in files],
    }


def pointer_record(a, issued: int, expires: int, manifest_bytes: bytes, release_seq: int) -> dict:
    return {
        "format": FORMAT,
        "kind": "zav-channel",
        "channel": a.channel,
        "seq": a.seq,
        "issued_unix": issued,
        "expires_unix": expires,
        "release_id": a.release_id,
        "release_seq": release_seq,
        "manifest_sha256": hashlib.sha256(manifest_bytes).hexdigest(),
        "manifest_size": len(manifest_bytes),
    }


def manifest_relpath(release_id: str) -> str:
    return os.path.join("releases", release_id, "manifest.json")


def pointer_relpath(channel: str) -> str:
    return os.path.join("channels", channel + ".json")


def read_host_file(out: str, relpath: str):
    """The bytes of a file on the host, or None when there is none."""
    try:
        with open(os.path.join(out, relpath), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise PublishError(f"{os.path.join(out, relpath)}: {e.strerror}")


def published_seq(out: str, channel: str):
    """The seq of the channel pointer already on the host, or None."""
    path = os.path.join(out, pointer_relpath(channel))
    data = read_host_file(out, pointer_relpath(channel))
    if data is None:
        return None
    try:
        seq = json.loads(data)["seq"]
    except (ValueError, KeyError, TypeError):
        raise PublishError(f"{path}: unreadable; the host's pointer must be one this tool wrote")
    if not isinstance(seq, int):
        raise PublishError(f"{path}: no seq")
    return seq


def published_manifest_number(manifest_path: str, manifest_bytes: bytes, member: str) -> int:
    """An integer member of a manifest on the host (release_seq, created_unix)."""
    try:
        value = json.loads(manifest_bytes)[member]
    except (ValueError, KeyError, TypeError):
        value = None
    if not isinstance(value, int):
        raise PublishError(f"{manifest_path}: no {member}; the host's manifest must be one "
                           "this tool wrote")
    return value


# --- the launcher's rules on arguments ------------------------------------------

def check_seq(option: str, value: int) -> None:
    if not 1 <= value <= MAX_SEQ:
        raise PublishError(f"{option} {value} is outside 1..{MAX_SEQ}; every launcher refuses it")


RELEASE_ID_RULE = ("1 to 24 of a-z 0-9 . _ -, starting and ending with a letter or digit, "
                   "and no reserved device name such as con, aux or com1")


def check_release_id(release_id: str, remedy: str) -> None:
    fault = release_id_fault(release_id)
    if fault:
        raise PublishError(f"release id {quoted(release_id)} breaks the launcher's rule "
                           f"({fault}; a release id is {RELEASE_ID_RULE}); {remedy}")


def check_release_args(a) -> None:
    check_release_id(a.release_id, "choose another --release-id")
    if a.release_seq is not None:
        check_seq("--release-seq", a.release_seq)
    if a.platform != PLATFORM:
        raise PublishError(f"platform {quoted(a.platform)} is not {PLATFORM}, the only platform a "
                           "launcher installs; leave --platform out")
    if not 0 <= a.min_launcher <= LAUNCHER_REVISION:
        raise PublishError(f"--min-launcher {a.min_launcher} is outside 0..{LAUNCHER_REVISION} "
                           f"({LAUNCHER_REVISION} is the newest launcher's revision); every "
                           "launcher refuses the release, give a revision in that range")
    if a.created is not None and not 0 <= a.created < 2 ** 64:
        raise PublishError(f"--created {a.created} is not a time in seconds since 1970")
    if a.record_sha256 is not None and not is_hash_text(a.record_sha256):
        raise PublishError("--record-sha256 must be 64 lowercase hex digits")
    if a.entry is not None:
        fault = path_fault(a.entry)
        if fault:
            raise PublishError(f"--entry {quoted(a.entry)}: {fault}; name the game client's "
                               "executable as its path below the source folder")
        check_exe_suffix(a.entry)


def check_channel_args(a, now: int):
    """The pointer's issue and expiry times, once they, its name and its seq
    are ones every launcher accepts."""
    if not is_channel_name(a.channel):
        raise PublishError(f"channel {quoted(a.channel)} does not match ^[a-z][a-z0-9-]{{0,15}}$, "
                           "the launcher's channel rule; choose another --channel")
    check_package_channel(a.channel)
    check_seq("--seq", a.seq)
    check_release_id(a.release_id, "name a published release")
    check_release_for_channel(a.channel, a.release_id)
    issued = a.issued if a.issued is not None else now
    expires = a.expires if a.expires is not None else issued + a.lifetime
    if issued > now + POINTER_CLOCK_SKEW:
        raise PublishError(f"channel {a.channel}: issued {issued} is more than "
                           f"{POINTER_CLOCK_SKEW} s after this machine's clock ({now}); set the "
                           "clock or leave --issued out")
    if issued < 0:
        raise PublishError(f"channel {a.channel}: issued {issued} is before 1970")
    if expires <= issued:
        raise PublishError(f"channel {a.channel}: expires {expires} is not after issued "
                           f"{issued}; every launcher refuses it, give a later --expires")
    if expires - issued > MAX_POINTER_LIFETIME:
        raise PublishError(f"channel {a.channel}: a lifetime of {expires - issued} s is over "
                           f"the {MAX_POINTER_LIFETIME} s every launcher accepts")
    if expires <= now:
        raise PublishError(f"channel {a.channel}: expires {expires} is not after this "
                           f"machine's clock ({now}); every launcher refuses it as stale, give a "
                           "later --expires")
    return issued, expires


def check_channel_seq(a, verifier: Verifier) -> None:
    """The seq must be above the last one players' launchers accepted: that of
    the pointer on the host, or, when its signature does not verify (a run cut
    short between the pointer and its signature), the one that signature names."""
    doc, judged = host_document(a.out, pointer_relpath(a.channel), verifier, "channel",
                                a.channel)
    if doc is None:
        return
    published = published_seq(a.out, a.channel) if judged.valid else judged.seq
    if published is not None and a.seq <= published:
        raise PublishError(f"channel {a.channel}: seq {a.seq} is not above the published seq "
                           f"{published}, which players' launchers refuse as a rollback; "
                           f"publish seq {published + 1} or higher")


def is_launcher_name(name: str) -> bool:
    return name.startswith(LAUNCHER_PREFIX)


def check_package_channel(channel: str) -> None:
    """A launcher package names the game's channel, <channel>, and follows
    launcher-<channel> for itself; it refuses a channel that breaks the
    release path rule (a device name such as "con")."""
    game = channel[len(LAUNCHER_PREFIX):] if is_launcher_name(channel) else channel
    fault = path_fault(game)
    if fault is None:
        return
    if game == channel:
        raise PublishError(f"channel {quoted(channel)}: {fault}; every launcher package refuses "
                           "that channel, choose another --channel")
    raise PublishError(f"channel {quoted(channel)} belongs to the game channel {quoted(game)} "
                       f"({fault}), which every launcher package refuses; choose another "
                       "--channel")


def check_release_for_channel(channel: str, release_id: str) -> None:
    """A launcher follows launcher-<channel> for itself and <channel> for the
    game, and takes from each only its own kind of release."""
    if is_launcher_name(channel) and not is_launcher_name(release_id):
        raise PublishError(f"channel {channel} is a launcher's own channel: a launcher takes "
                           f"from it only a release whose id starts with {LAUNCHER_PREFIX}; "
                           f"point a game channel at {release_id}")
    if not is_launcher_name(channel) and is_launcher_name(release_id):
        raise PublishError(f"release {release_id} is a launcher release, which no launcher "
                           f"installs as the game; point {LAUNCHER_PREFIX}{channel} at it")


def check_launcher_release(release_id: str, files, entry: str) -> None:
    """A launcher release holds the launcher alone, under its one name."""
    if not is_launcher_name(release_id):
        return
    paths = [f["path"] for f in files]
    if paths != [LAUNCHER_ENTRY] or entry != LAUNCHER_ENTRY:
        raise PublishError(f"release {release_id} is a launcher release (its id starts with "
                           f"{LAUNCHER_PREFIX}): the source folder must hold one file, "
                           f"{quoted(LAUNCHER_ENTRY)}, and nothing else")
    if files[0]["size"] > MAX_LAUNCHER_FILE_BYTES:
        raise PublishError(f"{files[0]['source']}: {files[0]['size']} bytes; a launcher takes "
                           f"a launcher build of at most {MAX_LAUNCHER_FILE_BYTES} bytes (64 MiB), "
                           "ship a Release build")


def is_inside(path: str, folder: str) -> bool:
    """Whether path is folder or lies below it, links resolved."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def launcher_build_seq(f, key_dir: str) -> int:
    """The build_seq the launcher build f names itself with: the build runs
    with --self-check, as a launcher runs it before staging it, from a scratch
    folder that holds exactly the bytes the manifest names and a
    distribution.json with --key's public key."""
    scratch = tempfile.mkdtemp(prefix="zav-publish-build-")
    try:
        exe = os.path.join(scratch, LAUNCHER_ENTRY)
        try:
            with open(exe, "wb") as copy:
                copied = read_source(f["source"], f["stamp"], copy.write)
            os.chmod(exe, 0o700)
            with open(os.path.join(scratch, "distribution.json"), "w", encoding="utf-8") as dist:
                with open(os.path.join(key_dir, "minisign.pub"), encoding="utf-8") as pub:
                    json.dump({"base_url": "https://localhost/", "channel": "live",
                               "public_key": pub.read(), "client_args": []}, dist)
        except OSError as e:
            raise PublishError(f"{scratch}: {e.strerror}; the launcher build is checked in the "
                               "temporary folder (TMPDIR), make room there")
        if copied != (f["sha256"], f["size"]):
            raise changed_source(f["source"])
        env = dict(os.environ, LOCALAPPDATA=scratch)
        try:
            proc = subprocess.run([exe, "--self-check"], stdin=subprocess.DEVNULL,
                                  capture_output=True, cwd=scratch, env=env,
                                  timeout=SELF_CHECK_SECONDS)
        except subprocess.TimeoutExpired:
            raise PublishError(f"{f['source']}: no answer to --self-check within "
                               f"{SELF_CHECK_SECONDS} s; publish a launcher build that runs here")
        except OSError as e:
            raise PublishError(f"{f['source']}: {e.strerror}; the tool runs the launcher build "
                               "with --self-check to read its build_seq, publish it from a "
                               "machine that runs it")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    said = proc.stderr.decode("utf-8", "replace").strip().splitlines()
    if proc.returncode != 0:
        raise PublishError(f"{f['source']}: --self-check exited with {proc.returncode} "
                           f"({said[-1] if said else 'nothing said'}); publish a launcher build "
                           "that passes its own --self-check")
    lines = [line.strip() for line in proc.stdout.decode("utf-8", "replace").split("\n")]
    try:
        build_seq = json.loads(next(line for line in lines if line))["build_seq"]
    except (StopIteration, ValueError, KeyError, TypeError):
        build_seq = None
    if isinstance(build_seq, bool) or not isinstance(build_seq, int):
        raise PublishError(f"{f['source']}: --self-check printed no identity line with a "
                           "build_seq; publish a launcher build")
    return build_seq


def check_launcher_release_seq(a, f) -> None:
    """A launcher stages a launcher release only when the build answers its
    --self-check with the release_seq as its build_seq."""
    build_seq = launcher_build_seq(f, a.key)
    if not 1 <= build_seq <= MAX_SEQ:
        raise PublishError(f"{f['source']}: build_seq {build_seq} is outside 1..{MAX_SEQ}, and "
                           "no launcher takes that build as an update; build it with "
                           "-DZAV_LAUNCHER_BUILD_SEQ=<its sequence number>")
    if a.release_seq is None:
        a.release_seq = build_seq
    elif a.release_seq != build_seq:
        raise PublishError(f"release {a.release_id}: --release-seq {a.release_seq} is not the "
                           f"build_seq {build_seq} of {f['source']}, and every launcher refuses "
                           "to stage it; give the build's own sequence or leave --release-seq out")


def check_out_outside_from(a) -> None:
    if is_inside(a.out, a.from_folder):
        raise PublishError(f"--out {a.out} is inside --from {a.from_folder}, so the host's own "
                           "files would ship as game files; put the host outside the source "
                           "folder")


def check_secrets_outside(a) -> None:
    """The secret key and its password never lie where they would ship to
    players or be served by the host."""
    secrets = [os.path.join(a.key, "minisign.key")]
    if a.password_file is not None:
        secrets.append(a.password_file)
    folders = [("--out", a.out, "the host would serve it", "host")]
    if a.command in ("release", "publish"):
        folders.insert(0, ("--from", a.from_folder, "every player would install it", "source"))
    for option, folder, fate, kind in folders:
        for secret in secrets:
            if is_inside(secret, folder):
                raise PublishError(f"{option} {folder} holds {secret}, so {fate}; keep the key "
                                   f"and its password file outside the {kind} folder")


# --- commands -----------------------------------------------------------------

def plan_release(a, answer, publication: Publication, now: int):
    """Checks and signs the release; returns its manifest's bytes, its files
    and its creation time."""
    files = release_files(a.from_folder)
    entry = pick_entry(files, a.entry)
    check_entry(files, entry)
    check_launcher_release(a.release_id, files, entry)
    if is_launcher_name(a.release_id):
        check_launcher_release_seq(a, files[0])
    relpath = manifest_relpath(a.release_id)
    published, judged = host_document(a.out, relpath, publication.verifier, "manifest",
                                      a.release_id)
    created = a.created if a.created is not None else now
    if published is not None and judged.valid and a.created is None:
        # Run again without --created, the release keeps the time it was published with.
        created = published_manifest_number(os.path.join(a.out, relpath), published,
                                            "created_unix")
    doc = canonical(manifest_record(a, files, entry, a.platform, created))
    if len(doc) > MAX_MANIFEST_BYTES:
        raise PublishError(f"the manifest is {len(doc)} bytes; a launcher reads at most "
                           f"{MAX_MANIFEST_BYTES}, publish fewer files")
    for f in files:
        target = os.path.join(a.out, object_relpath(f["sha256"]))
        if os.path.lexists(target) and (os.path.islink(target) or not os.path.isfile(target)
                                        or os.path.getsize(target) != f["size"]):
            raise PublishError(f"{target} is on the host but not the {f['size']}-byte file "
                               "named by that hash; restore the host's objects folder")
        publication.objects.append(f)
    if published is not None and judged.valid:
        # The channel pointer names a manifest by its hash: a published one
        # never changes. Published again as it is, only missing objects come.
        if published != doc:
            raise PublishError(f"release {a.release_id} is already published with other "
                               "bytes; publish the new files under a new --release-id")
        return doc, files, created
    # A manifest without a valid signature beside it was never published: a
    # run cut short left it, and this run writes the pair anew.
    signature = sign(doc, a.key, trusted_comment("manifest", a.release_id, a.release_seq, doc),
                     answer)
    publication.add_document(relpath, doc, signature, "manifest", a.release_id)
    return doc, files, created


def plan_channel(a, answer, times, publication: Publication, manifest_bytes=None) -> bytes:
    """Signs the pointer to the release; returns its bytes."""
    relpath = manifest_relpath(a.release_id)
    if manifest_bytes is None:
        manifest_bytes, judged = host_document(a.out, relpath, publication.verifier, "manifest",
                                               a.release_id)
        if manifest_bytes is None:
            raise PublishError(f"{os.path.join(a.out, relpath)}: no such file; publish the "
                               "release first")
        if not judged.valid:
            raise PublishError(f"release {a.release_id} is not published: its manifest has no "
                               "valid signature beside it; run the release command again to "
                               "complete it")
    release_seq = published_manifest_number(os.path.join(a.out, relpath), manifest_bytes,
                                            "release_seq")
    issued, expires = times
    doc = canonical(pointer_record(a, issued, expires, manifest_bytes, release_seq))
    signature = sign(doc, a.key, trusted_comment("channel", a.channel, a.seq, doc), answer)
    publication.add_document(pointer_relpath(a.channel), doc, signature, "channel", a.channel)
    return doc


def build_parser(more_options=None):
    """The command line; more_options(p), when given, adds options to each
    command but keygen."""
    parser = argparse.ArgumentParser(prog="zav_publish.py",
                                     description="Publishes releases on a release host tree.")
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--key", required=True, help="folder of minisign.key / minisign.pub")
        p.add_argument("--out", required=True, help="release host folder to write into")
        p.add_argument("--password-file", help="first line: the password of minisign.key")
        if more_options:
            more_options(p)

    def release_args(p, seq_required=True):
        p.add_argument("--release-id", required=True)
        p.add_argument("--release-seq", type=int, required=seq_required)
        p.add_argument("--from", dest="from_folder", required=True)
        p.add_argument("--entry")
        p.add_argument("--platform", default=PLATFORM)
        p.add_argument("--min-launcher", type=int, default=1)
        p.add_argument("--created", type=int)
        p.add_argument("--record-sha256")

    def channel_args(p, with_release_id=True):
        p.add_argument("--channel", required=True)
        p.add_argument("--seq", type=int, required=True)
        if with_release_id:
            p.add_argument("--release-id", required=True)
        p.add_argument("--issued", type=int)
        group = p.add_mutually_exclusive_group()
        group.add_argument("--expires", type=int)
        group.add_argument("--lifetime", type=int, default=7 * 86400)

    p = sub.add_parser("keygen", help="make a key pair")
    p.add_argument("--key", required=True)
    p.add_argument("--force", action="store_true")
    p.add_argument("--password-file", help="first line: the password to protect the key with")

    p = sub.add_parser("distribution", help="write the distribution.json of a launcher package")
    p.add_argument("--key", required=True, help="folder of minisign.pub")
    p.add_argument("--package", required=True, help="folder of the launcher's package")
    p.add_argument("--base-url", required=True)
    p.add_argument("--channel", required=True)
    p.add_argument("--client-args", required=True,
                   help="the game client's arguments, separated by spaces")
    p.add_argument("--website-url")

    p = sub.add_parser("release", help="store objects and write the signed manifest")
    common(p)
    release_args(p)

    p = sub.add_parser("channel", help="write the signed channel pointer")
    common(p)
    channel_args(p)

    p = sub.add_parser("publish", help="release and channel in one go")
    common(p)
    release_args(p, seq_required=False)
    channel_args(p, with_release_id=False)
    return parser


def publish(a) -> dict:
    """Runs one command: every check, then every signature, then the writes,
    all under the host's lock."""
    if a.command == "keygen":
        return keygen(a.key, a.force, a.password_file)
    if a.command == "distribution":
        return write_distribution(a)
    now = int(time.time())
    if a.command == "publish" and a.release_seq is None and not is_launcher_name(a.release_id):
        # A game release takes the pointer's seq; a launcher release its build's own.
        check_seq("--seq", a.seq)
        a.release_seq = a.seq
    if a.command in ("release", "publish"):
        check_release_args(a)
        check_out_outside_from(a)
    check_secrets_outside(a)
    times = check_channel_args(a, now) if a.command in ("channel", "publish") else None
    answer = key_answer(a.key, a.password_file)  # a key it cannot unlock: nothing is written
    verifier = Verifier(a.key)
    lock = HostLock(a.out)
    try:
        if times is not None:
            check_channel_seq(a, verifier)
        publication = Publication(a.out, verifier)
        result = {}
        manifest_bytes = None
        if a.command in ("release", "publish"):
            manifest_bytes, files, created = plan_release(a, answer, publication, now)
            result.update(manifest=written(a.out, manifest_relpath(a.release_id), manifest_bytes),
                          files=len(files), bytes=sum(f["size"] for f in files),
                          created_unix=created)
        if times is not None:
            pointer = plan_channel(a, answer, times, publication, manifest_bytes)
            result.update(channel=written(a.out, pointer_relpath(a.channel), pointer),
                          issued_unix=times[0], expires_unix=times[1])
        try:
            publication.write()
        finally:
            lock.wrote = publication.landed
        return result
    finally:
        lock.release()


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


def distribution_base_url(text: str) -> str:
    """The release host's URL as a launcher takes it, with its final "/"."""
    url = text if text.endswith("/") else text + "/"
    fault = base_url_fault(url)
    if fault:
        raise PublishError(f"--base-url {quoted(text)}: {fault}; a launcher takes an https:// "
                           "URL with a host and no credentials, query or fragment")
    return url


def write_distribution(a) -> dict:
    """PACKAGE/distribution.json naming the host, the channel and --key's public
    key, checked by the rules a launcher reads it with."""
    base_url = distribution_base_url(a.base_url)
    launcher_channel = LAUNCHER_PREFIX + a.channel
    if not is_channel_name(a.channel) or not is_channel_name(launcher_channel):
        raise PublishError(f"channel {quoted(a.channel)}: the launcher follows "
                           f"{quoted(launcher_channel)} for its own updates, which must match "
                           "^[a-z][a-z0-9-]{0,15}$; choose a channel of at most 7 of a-z 0-9 -, "
                           "starting with a letter")
    if path_fault(a.channel):
        raise PublishError(f"channel {quoted(a.channel)}: {path_fault(a.channel)}; a launcher "
                           "refuses a distribution with that channel, choose another")
    fault = website_url_fault(a.website_url) if a.website_url is not None else None
    if fault:
        raise PublishError(f"--website-url {quoted(a.website_url)}: {fault}; a launcher takes a "
                           "website's origin only, https://host[:port]/ with nothing after")
    Verifier(a.key)  # a public key a launcher parses
    with open(os.path.join(a.key, "minisign.pub"), encoding="utf-8") as f:
        public_key = f.read()
    record = {"base_url": base_url, "channel": a.channel, "public_key": public_key,
              "client_args": a.client_args.split()}
    if a.website_url is not None:
        record["website_url"] = a.website_url
    data = (json.dumps(record, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    if len(data) > MAX_DISTRIBUTION_BYTES:
        raise PublishError(f"distribution.json would be {len(data)} bytes; a launcher reads at "
                           f"most {MAX_DISTRIBUTION_BYTES}, pass fewer --client-args")
    path = os.path.join(a.package, "distribution.json")
    write_file(path, data)
    return {"distribution": path, "channel": a.channel, "launcher_channel": launcher_channel,
            "base_url": base_url}


def written(out: str, relpath: str, doc: bytes) -> dict:
    return {"path": os.path.join(out, relpath), "sha256": hashlib.sha256(doc).hexdigest(),
            "size": len(doc)}


def main(argv) -> int:
    a = build_parser().parse_args(argv)
    try:
        print(json.dumps(publish(a), sort_keys=True))
        return 0
    except PublishError as e:
        print(f"zav_publish.py: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        named = f"{e.filename}: " if e.filename else ""
        print(f"zav_publish.py: {named}{e.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
