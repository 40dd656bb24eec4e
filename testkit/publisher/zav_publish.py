#!/usr/bin/env python3
"""zav_publish.py - builds a signed release host tree for tests and the demo.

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
      (`minisign -G -W`), or protected by the first line of FILE.

  release --key DIR --out HOST --release-id ID --release-seq N --from FOLDER
          [--entry PATH] [--platform P] [--min-launcher N] [--created UNIX]
          [--record-sha256 HEX] [--variant V ...]
      Stores every file of FOLDER as an object and writes the signed manifest.
      --entry defaults to the only file whose name ends in ".exe".

  channel --key DIR --out HOST --channel NAME --seq N --release-id ID
          [--issued UNIX] [--expires UNIX | --lifetime SECS] [--variant V ...]
      Writes the signed pointer naming releases/ID/manifest.json as it stands on HOST.
      --issued defaults to now, --lifetime to 7 days.

  publish  the two above in one go: every option of both; --release-seq defaults
           to --seq. Here "wrong-platform" goes to the manifest and every other
           variant to the pointer; to break a manifest's signature or bytes, run
           `release --variant ...` and then `channel`.

Broken variants (--variant, repeatable; each applies to the document being written):
  expired         channel: issued 2 days ago, expires 1 day ago (beyond the clock skew)
  equivocate      channel: issued_unix moved by one second, so a pointer with the same
                  seq as an earlier one has different bytes
  wrong-platform  manifest: platform "windows-x86"
  wrong-key       signed with a throw-away key instead of --key
  legacy          signed in minisign's legacy (non-prehashed) format (`minisign -l`)
  edited-comment  the trusted comment is edited after signing (global signature breaks)
  comment-seq     the trusted comment names seq + 1 (validly signed, wrong comment)
  tampered        one hash digit of the document is changed after signing
  non-canonical   the document gets a trailing line feed before it is signed
                  (signature and comment valid, bytes not canonical)
  future-format   channel: format 3, a format this launcher does not read
  seq-below       channel: the seq may be below the one already on the host

A password-protected minisign.key is unlocked with the first line of
--password-file FILE, or, without that option, by minisign's own prompt when
the tool runs on a terminal.

What no launcher accepts is refused (exit 1) before anything is written: a
source file that is a link or not a regular file; a release path a launcher
refuses (characters outside A-Z a-z 0-9 space ! & ( ) - . _, reserved device
names such as "aux.dat", a segment ending in a dot or space, over 160 bytes
or 8 segments); two paths that differ only in letter case, or a name used
both as a file and as a folder that way; a channel seq below the one already
on the host; an expiry not after the issue time or over 31 days after it.
The variants and "seq-below" publish such documents on purpose.

Exit status 0 on success, 2 on usage errors, 1 on any other failure.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

VARIANTS = (
    "expired", "equivocate", "wrong-platform", "wrong-key", "legacy",
    "edited-comment", "comment-seq", "tampered", "non-canonical", "future-format",
    "seq-below",
)
PLATFORM = "windows-x86_64"
FORMAT = 2
# The launcher's limits on a release path and a pointer's lifetime.
MAX_PATH_BYTES = 160
MAX_PATH_SEGMENTS = 8
MAX_SEGMENT_BYTES = 100
MAX_POINTER_LIFETIME = 31 * 86400
PATH_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/ !&()-._")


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


# --- files and signing ------------------------------------------------------

def sha256_file(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write_file(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def run_minisign(args, answer="", terminal=False) -> None:
    """answer: what minisign reads for its password prompts; with terminal, the
    tool's own terminal answers them instead."""
    if terminal:
        proc = subprocess.run(["minisign", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    else:
        proc = subprocess.run(["minisign", *args], input=answer,
                              capture_output=True, text=True)
    if proc.returncode != 0:
        raise PublishError(f"minisign {' '.join(args)} failed: {proc.stderr.strip()}")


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
    os.makedirs(key_dir, exist_ok=True)
    pub = os.path.join(key_dir, "minisign.pub")
    sec = os.path.join(key_dir, "minisign.key")
    if force or not (os.path.exists(pub) and os.path.exists(sec)):
        if password_file is None:
            run_minisign(["-G", "-f", "-W", "-p", pub, "-s", sec])
        else:
            password = read_password(password_file)
            run_minisign(["-G", "-f", "-p", pub, "-s", sec], f"{password}\n{password}\n")
    with open(pub, encoding="utf-8") as f:
        key_line = f.read().splitlines()[1]
    return {"public_key": pub, "secret_key": sec, "key_line": key_line}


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


def sign(doc_path: str, key_dir: str, comment: str, variants, password_file=None) -> None:
    """Signs doc_path into doc_path + ".minisig", then applies the signature variants."""
    sig_path = doc_path + ".minisig"
    scratch = None
    try:
        if "wrong-key" in variants:
            scratch = tempfile.mkdtemp(prefix="zav-publish-key-")
            key_dir = scratch
            keygen(key_dir)
            password_file = None
        sec = os.path.join(key_dir, "minisign.key")
        answer = key_answer(key_dir, password_file)
        args = ["-S", "-s", sec, "-m", doc_path, "-x", sig_path,
                "-c", "signature from zav_publish", "-t", comment]
        if "legacy" in variants:
            args.insert(1, "-l")
        run_minisign(args, answer or "", terminal=answer is None)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)

    if "edited-comment" in variants:
        with open(sig_path, "rb") as f:
            lines = f.read().split(b"\n")
        # Line 3 is "trusted comment: zav/1 ...": swap its version word's digit.
        if not lines[2].startswith(b"trusted comment: zav/1 "):
            raise PublishError("unexpected signature layout")
        lines[2] = lines[2].replace(b"zav/1 ", b"zav/2 ", 1)
        write_file(sig_path, b"\n".join(lines))
    if "tampered" in variants:
        # Flip the last digit of the document's last 64-digit hash: the bytes
        # stay well-formed and canonical, only the signature no longer holds.
        with open(doc_path, "rb") as f:
            data = bytearray(f.read())
        last = None
        for match in re.finditer(rb'"[0-9a-f]{64}"', data):
            last = match
        if last is None:
            raise PublishError("nothing to tamper with")
        pos = last.end() - 2
        data[pos] = ord("1") if data[pos] == ord("0") else ord("0")
        write_file(doc_path, bytes(data))


def write_signed(doc_path: str, doc: bytes, key_dir: str, kind: str, doc_id: str,
                 seq: int, variants, password_file=None) -> dict:
    if "non-canonical" in variants:
        doc += b"\n"
    write_file(doc_path, doc)
    comment_seq = seq + 1 if "comment-seq" in variants else seq
    sha = hashlib.sha256(doc).hexdigest()
    sign(doc_path, key_dir, f"zav/1 {kind} {doc_id} {comment_seq} {sha}", variants,
         password_file)
    return {"path": doc_path, "sha256": sha, "size": len(doc)}


# --- documents --------------------------------------------------------------

def is_reserved_device_name(segment: str) -> bool:
    """Windows refuses these stems in any case and with any extension."""
    stem = segment.split(".", 1)[0].rstrip(" ").lower()
    if stem in ("con", "prn", "aux", "nul"):
        return True
    return len(stem) == 4 and stem[:3] in ("com", "lpt") and stem[3] in "0123456789"


def path_fault(path: str):
    """Why a launcher refuses the release path, or None."""
    raw = path.encode("utf-8", "surrogateescape")
    if len(raw) > MAX_PATH_BYTES:
        return "longer than 160 bytes"
    for byte in raw:
        if chr(byte) not in PATH_CHARS:
            if byte < 0x20 or byte == 0x7F:
                return "control character"
            if byte >= 0x80:
                return "non-ASCII byte"
            return "character outside A-Z a-z 0-9 space ! & ( ) - . _"
    segments = path.split("/")
    if len(segments) > MAX_PATH_SEGMENTS:
        return "more than 8 segments"
    for segment in segments:
        if len(segment) > MAX_SEGMENT_BYTES:
            return "segment longer than 100 bytes"
        if segment.startswith(" "):
            return "segment starts with a space"
        if segment.endswith((".", " ")):
            return "segment ends with '.' or space"
        if is_reserved_device_name(segment):
            return "reserved device name"
    return None


def check_release_paths(paths) -> None:
    """Refuses the paths a launcher would: each on its own, and any two that name
    the same file or folder once letter case is ignored (the paths come sorted)."""
    for path in paths:
        fault = path_fault(path)
        if fault:
            raise PublishError(f"release path '{path}': {fault}; no launcher installs it, "
                               "rename it in the source folder")
    files = {}
    folders = {}
    for path in paths:
        first = files.setdefault(path.lower(), path)
        if first != path:
            raise PublishError(f"release paths '{first}' and '{path}' differ only in letter "
                               "case; no launcher installs both, rename one")
        segments = path.split("/")
        for depth in range(1, len(segments)):
            folder = "/".join(segments[:depth])
            first = folders.setdefault(folder.lower(), (folder, path))
            if first[0] != folder:
                raise PublishError(f"release paths '{first[1]}' and '{path}' spell a folder in "
                                   "two letter cases; no launcher installs both, rename one")
    for folded, (folder, path) in sorted(folders.items()):
        if folded in files:
            raise PublishError(f"release paths '{files[folded]}' and '{path}' use one name as "
                               "a file and a folder; rename one")


def list_release_files(folder: str):
    if not os.path.isdir(folder):
        raise PublishError(f"{folder}: not a folder")
    found = []
    for dirpath, dirnames, filenames in os.walk(folder):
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
    check_release_paths([rel for rel, _ in found])
    return found


def publish_release(a) -> dict:
    variants = set(a.variant or [])
    files = []
    total = 0
    for rel, full in list_release_files(a.from_folder):
        sha = sha256_file(full)
        size = os.path.getsize(full)
        obj = os.path.join(a.out, "objects", "sha256", sha[:2], sha)
        if not os.path.exists(obj):
            os.makedirs(os.path.dirname(obj), exist_ok=True)
            shutil.copyfile(full, obj + ".tmp")
            os.replace(obj + ".tmp", obj)
        files.append({"path": rel, "size": size, "sha256": sha})
        total += size

    entry = a.entry
    if entry is None:
        exes = [f["path"] for f in files if f["path"].lower().endswith(".exe")]
        if len(exes) != 1:
            raise PublishError("pass --entry: the folder does not hold exactly one .exe file")
        entry = exes[0]

    record = a.record_sha256
    if record is None:
        listing = "".join(f"{f['path']}\0{f['size']}\0{f['sha256']}\n" for f in files)
        record = hashlib.sha256(listing.encode("utf-8", "surrogateescape")).hexdigest()

    manifest = {
        "format": FORMAT,
        "kind": "zav-manifest",
        "release_id": a.release_id,
        "release_seq": a.release_seq,
        "platform": "windows-x86" if "wrong-platform" in variants else a.platform,
        "created_unix": a.created if a.created is not None else int(time.time()),
        "min_launcher": a.min_launcher,
        "entry": entry,
        "record_sha256": record,
        "totals": {"files": len(files), "bytes": total},
        "files": files,
    }
    path = os.path.join(a.out, "releases", a.release_id, "manifest.json")
    written = write_signed(path, canonical(manifest), a.key, "manifest", a.release_id,
                           a.release_seq, variants, a.password_file)
    return {"manifest": written, "files": len(files), "bytes": total}


def check_channel(a, variants):
    """The pointer's issue and expiry times, once they and its seq are ones a
    launcher accepts."""
    now = int(time.time())
    issued = a.issued if a.issued is not None else now
    expires = a.expires if a.expires is not None else issued + a.lifetime
    if "expired" in variants:
        issued, expires = now - 2 * 86400, now - 86400
    if "equivocate" in variants:
        issued += 1
    if expires <= issued:
        raise PublishError(f"channel {a.channel}: expires {expires} is not after issued "
                           f"{issued}; every launcher refuses it, give a later --expires")
    if expires - issued > MAX_POINTER_LIFETIME:
        raise PublishError(f"channel {a.channel}: a lifetime of {expires - issued} s is over "
                           f"the {MAX_POINTER_LIFETIME} s every launcher accepts")
    published = published_seq(os.path.join(a.out, "channels", a.channel + ".json"))
    if published is not None and a.seq < published and "seq-below" not in variants:
        raise PublishError(f"channel {a.channel}: seq {a.seq} is below the published seq "
                           f"{published}, which players' launchers refuse as a rollback; "
                           f"publish seq {published + 1} or higher")
    return issued, expires


def publish_channel(a) -> dict:
    variants = set(a.variant or [])
    manifest_path = os.path.join(a.out, "releases", a.release_id, "manifest.json")
    try:
        with open(manifest_path, "rb") as f:
            manifest_bytes = f.read()
    except OSError as e:
        raise PublishError(f"{manifest_path}: {e.strerror}; publish the release first")
    try:
        release_seq = json.loads(manifest_bytes)["release_seq"]
    except (ValueError, KeyError, TypeError):
        raise PublishError(f"{manifest_path}: no release_seq")

    issued, expires = check_channel(a, variants)
    pointer = {
        "format": FORMAT + 1 if "future-format" in variants else FORMAT,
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
    path = os.path.join(a.out, "channels", a.channel + ".json")
    written = write_signed(path, canonical(pointer), a.key, "channel", a.channel, a.seq,
                           variants, a.password_file)
    return {"channel": written, "issued_unix": issued, "expires_unix": expires}


def published_seq(pointer_path: str):
    """The seq of the channel pointer already on the host, or None."""
    try:
        with open(pointer_path, "rb") as f:
            seq = json.loads(f.read())["seq"]
    except FileNotFoundError:
        return None
    except (OSError, ValueError, KeyError, TypeError):
        raise PublishError(f"{pointer_path}: unreadable; the host's pointer must be one this "
                           "tool wrote")
    if not isinstance(seq, int):
        raise PublishError(f"{pointer_path}: no seq")
    return seq


# --- command line -------------------------------------------------------------

def main(argv) -> int:
    parser = argparse.ArgumentParser(prog="zav_publish.py",
                                     description="Builds a signed release host tree.")
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--key", required=True, help="folder of minisign.key / minisign.pub")
        p.add_argument("--out", required=True, help="release host folder to write into")
        p.add_argument("--variant", action="append", choices=VARIANTS, default=[])
        p.add_argument("--password-file", help="first line: the password of minisign.key")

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

    a = parser.parse_args(argv)
    try:
        if a.command != "keygen":
            key_answer(a.key, a.password_file)  # a key it cannot unlock: nothing is written
        if a.command == "keygen":
            result = keygen(a.key, a.force, a.password_file)
        elif a.command == "release":
            result = publish_release(a)
        elif a.command == "channel":
            result = publish_channel(a)
        else:
            if a.release_seq is None:
                a.release_seq = a.seq
            # "wrong-platform" breaks the manifest; every other variant the pointer.
            variants = list(a.variant)
            check_channel(a, [v for v in variants if v != "wrong-platform"])
            a.variant = [v for v in variants if v == "wrong-platform"]
            result = publish_release(a)
            a.variant = [v for v in variants if v != "wrong-platform"]
            result.update(publish_channel(a))
        print(json.dumps(result, sort_keys=True))
        return 0
    except PublishError as e:
        print(f"zav_publish.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
