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
      holds is kept as it is; --password-file over a key without a password,
      or a minisign.key without its minisign.pub, is refused.

  distribution --key DIR --package FOLDER --base-url URL --channel NAME
          --client-args "ARG ..." [--website-url URL]
      Writes FOLDER/distribution.json for a launcher package, with DIR's
      public key, checked by the rules a launcher reads it with.

  release --key DIR --out HOST --release-id ID --release-seq N --from FOLDER
          [--entry PATH] [--min-launcher N] [--created UNIX] [--record-sha256 HEX]
      Stores every file of FOLDER as an object and writes the signed manifest.
      --entry defaults to the only file whose name ends in ".exe".

  channel --key DIR --out HOST --channel NAME --seq N --release-id ID
          [--issued UNIX] [--expires UNIX | --lifetime SECS]
      Writes the signed pointer naming releases/ID/manifest.json as it stands on HOST.
      --issued defaults to now, --lifetime to 7 days.

  publish  the two above in one go: every option of both; --release-seq defaults
           to --seq.

A password-protected minisign.key is unlocked with the first line of
--password-file FILE, or, without that option, by minisign's own prompt when
the tool runs on a terminal.

Every argument is checked by the launcher's own rules before anything is
written, and every document is signed before the first byte lands on the host,
so a refused run (exit 1) leaves the host as it was. Refused: a release id
(a reserved device name such as "con" included), channel name or release
path that the launcher refuses; a source file that is
a link, not a regular file or unreadable; --out inside --from; two paths that
name one file or folder once letter case is ignored; an entry that is not one
of the release's files or does not end in ".exe"; a platform other than
"windows-x86_64"; a minimum launcher revision above 3 (this launcher's); a
file, a release or a manifest above the launcher's sizes; a launcher release
(id "launcher-...") that is not one "Tarvenholt Launcher.exe" of at most
64 MiB, or one on a game channel, or a game release on a "launcher-" channel;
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
into place; a run that fails while copying objects removes those it added.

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


# --- files and signing ------------------------------------------------------

def unreadable(path: str, e: OSError) -> PublishError:
    return PublishError(f"{path}: {e.strerror}; make it readable by this account or take it out "
                        "of the source folder")


def sha256_file(path: str) -> str:
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
    except OSError as e:
        raise unreadable(path, e)
    return digest.hexdigest()


def temporary_sibling(folder: str, prefix: str):
    """A new file beside the target, with the mode a plain create would give
    it: the web server reads what lands on the host."""
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=prefix + ".", suffix=".tmp")
    mask = os.umask(0)
    os.umask(mask)
    os.fchmod(fd, 0o666 & ~mask)
    return fd, tmp


def host_write_error(path: str, e: OSError) -> PublishError:
    """A write on the host that failed, named by the file it was for (a full
    volume's error names no file of its own)."""
    remedy = ("free space on the host's volume, then run the same command again"
              if e.errno in (errno.ENOSPC, errno.EDQUOT) else "run the same command again")
    return PublishError(f"{path}: {e.strerror}; {remedy}")


def write_file(path: str, data: bytes) -> None:
    """A temporary sibling, flushed, then renamed over the target."""
    fd, tmp = temporary_sibling(os.path.dirname(path), os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        raise host_write_error(path, e)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def copy_object(source: str, target: str, sha256: str) -> None:
    """Copies a release file into the object store through a temporary
    sibling, hashing what it copied: a file changed since it was listed never
    lands under the old name."""
    fd, tmp = temporary_sibling(os.path.dirname(target), sha256[:16])
    try:
        digest = hashlib.sha256()
        with os.fdopen(fd, "wb") as dst:
            try:
                src = open(source, "rb")
            except OSError as e:
                raise unreadable(source, e)
            with src:
                for chunk in iter(lambda: src.read(1 << 20), b""):
                    digest.update(chunk)
                    dst.write(chunk)
            dst.flush()
            os.fsync(dst.fileno())
        if digest.hexdigest() != sha256:
            raise PublishError(f"{source} changed while it was published; publish the release again")
        os.replace(tmp, target)
    except OSError as e:
        raise host_write_error(target, e)
    finally:
        if os.path.exists(tmp):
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
    changed: --password-file does not protect a key made without a password."""
    os.makedirs(key_dir, exist_ok=True)
    pub = os.path.join(key_dir, "minisign.pub")
    sec = os.path.join(key_dir, "minisign.key")
    have_pub, have_sec = os.path.lexists(pub), os.path.lexists(sec)
    if not force and have_sec and not have_pub:
        raise PublishError(f"{sec} has no minisign.pub beside it; recreate it with "
                           f"`minisign -R -s {sec} -p {pub}` (a new pair would replace the key "
                           "players trust; --force makes one)")
    if force or not have_sec:
        if password_file is None:
            run_minisign(["-G", "-f", "-W", "-p", pub, "-s", sec],
                         what=f"{sec}: minisign could not make the key pair")
        else:
            password = read_password(password_file)
            run_minisign(["-G", "-f", "-p", pub, "-s", sec], f"{password}\n{password}\n",
                         what=f"{sec}: minisign could not make the key pair")
    protected = key_is_protected(sec)
    if password_file is not None and not protected:
        raise PublishError(f"{sec} already exists without a password and keygen keeps an existing "
                           f"key as it is; protect it with `minisign -C -s {sec}` (a new pair "
                           "would replace the key players trust; --force makes one)")
    with open(pub, encoding="utf-8") as f:
        key_line = f.read().splitlines()[1]
    return {"public_key": pub, "secret_key": sec, "key_line": key_line, "protected": protected}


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
            raise PublishError(f"{self.pub}: not a minisign public key")
        self.key_id = found[1]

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
            raise PublishError(f"{e.filename or self.path}: {e.strerror}; pass an --out this "
                               "account may write")
        # A run that ends removes the file: one that opened it just before
        # then locks a file no longer there, and takes the new one instead.
        for _ in range(3):
            try:
                self.fd = self.open()
            except OSError as e:
                self.tidy()
                raise PublishError(f"{e.filename or self.path}: {e.strerror}; pass an --out this "
                                   "account may write")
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
        self.objects = []    # (source path, sha256)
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
        for relpath, data in self.documents:
            write_file(os.path.join(self.out, relpath), data)

    def write_objects(self) -> None:
        """Copies the objects the host lacks. When one fails (a source file
        changed, a full volume), the ones this run added go again: no document
        names them yet, and the host stays as it was."""
        added = []
        try:
            for source, sha in self.objects:
                target = os.path.join(self.out, object_relpath(sha))
                if os.path.exists(target):
                    continue
                folders = [f for f in (os.path.dirname(target), os.path.dirname(
                    os.path.dirname(target)), os.path.join(self.out, "objects"))
                           if not os.path.lexists(f)]
                added.append((target, folders))
                copy_object(source, target, sha)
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
        size = os.path.getsize(full)
        if size > MAX_FILE_BYTES:
            raise PublishError(f"{full}: {size} bytes; a release file holds at most "
                               f"{MAX_FILE_BYTES}")
        files.append({"path": rel, "size": size, "source": full})
    total = sum(f["size"] for f in files)
    if total > MAX_TOTAL_BYTES:
        raise PublishError(f"{folder}: {total} bytes; a release holds at most {MAX_TOTAL_BYTES}")
    # Hashed once every size passes: a refused release is not read at all.
    for f in files:
        f["sha256"] = sha256_file(f["source"])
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


def check_out_outside_from(a) -> None:
    out = os.path.realpath(a.out)
    source = os.path.realpath(a.from_folder)
    if out == source or out.startswith(source.rstrip(os.sep) + os.sep):
        raise PublishError(f"--out {a.out} is inside --from {a.from_folder}, so the host's own "
                           "files would ship as game files; put the host outside the source "
                           "folder")


# --- commands -----------------------------------------------------------------

def plan_release(a, answer, publication: Publication, now: int):
    """Checks and signs the release; returns its manifest's bytes, its files
    and its creation time."""
    files = release_files(a.from_folder)
    entry = pick_entry(files, a.entry)
    check_entry(files, entry)
    check_launcher_release(a.release_id, files, entry)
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
        publication.objects.append((f["source"], f["sha256"]))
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
    if a.command == "publish" and a.release_seq is None:
        a.release_seq = a.seq
    if a.command in ("release", "publish"):
        check_release_args(a)
        check_out_outside_from(a)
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


def distribution_base_url(text: str) -> str:
    """The release host's URL as a launcher takes it, with its final "/"."""
    url = text if text.endswith("/") else text + "/"
    host = url[len("https://"):].split("/", 1)[0]
    if not url.startswith("https://") or not host or any(c in url for c in "@?#"):
        raise PublishError(f"--base-url {quoted(text)}: a launcher takes an https:// URL with a "
                           "host and no credentials, query or fragment")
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
    if a.website_url is not None and not re.fullmatch(r"https://[^/@?#:]+(:[0-9]{1,5})?/",
                                                      a.website_url):
        raise PublishError(f"--website-url {quoted(a.website_url)}: a launcher takes a website's "
                           "origin only, https://host[:port]/ with nothing after")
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
