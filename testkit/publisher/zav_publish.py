#!/usr/bin/env python3
"""zav_publish.py (testkit) - the publishing tool as the tests run it.

Test-only. Builds on the publishing tool (tools/zav_publish.py): the same
commands, options, documents and signatures, with two differences that let a
test build any release host, good or broken:

- Only the checks this fixture always made apply: the source folder's files
  and paths, a channel seq below the published one (unless "seq-below"), and
  a pointer's expiry after its issue time and within 31 days of it. A test may
  publish what the tool refuses: a release id or channel a launcher refuses,
  a release that needs a newer launcher, a pointer already expired, a
  published release again with other bytes, the same seq again.
- Broken variants (--variant, repeatable; each applies to the document being written):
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

`publish` runs both: "wrong-platform" goes to the manifest and every other
variant to the pointer; to break a manifest's signature or bytes, run
`release --variant ...` and then `channel`.

Exit status 0 on success, 2 on usage errors, 1 on any other failure.
"""

import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from publishing.canonical import canonical
from publishing.cli import build_parser
from publishing.documents import manifest_record, pick_entry, pointer_record
from publishing.errors import PublishError
from publishing.host import (copy_object, manifest_relpath, object_relpath, pointer_relpath,
                             published_manifest_number, published_seq, read_host_file,
                             write_file, written)
from publishing.keygen import keygen
from publishing.limits import FORMAT, MAX_POINTER_LIFETIME
from publishing.signing import key_answer, sign
from publishing.sources import release_files

VARIANTS = (
    "expired", "equivocate", "wrong-platform", "wrong-key", "legacy",
    "edited-comment", "comment-seq", "tampered", "non-canonical", "future-format",
    "seq-below",
)


def signed(doc: bytes, a, kind: str, doc_id: str, seq: int, variants):
    """The document and its signature, broken as the variants say."""
    if "non-canonical" in variants:
        doc += b"\n"
    comment_seq = seq + 1 if "comment-seq" in variants else seq
    comment = f"zav/1 {kind} {doc_id} {comment_seq} {hashlib.sha256(doc).hexdigest()}"
    if "wrong-key" in variants:
        scratch = tempfile.mkdtemp(prefix="zav-publish-key-")
        try:
            keygen(scratch)
            signature = sign(doc, scratch, comment, "", legacy="legacy" in variants)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    else:
        signature = sign(doc, a.key, comment, key_answer(a.key, a.password_file),
                              legacy="legacy" in variants)
    if "edited-comment" in variants:
        lines = signature.split(b"\n")
        # Line 3 is "trusted comment: zav/1 ...": swap its version word's digit.
        if not lines[2].startswith(b"trusted comment: zav/1 "):
            raise PublishError("unexpected signature layout")
        lines[2] = lines[2].replace(b"zav/1 ", b"zav/2 ", 1)
        signature = b"\n".join(lines)
    if "tampered" in variants:
        # Flip the last digit of the document's last 64-digit hash: the bytes
        # stay well-formed and canonical, only the signature no longer holds.
        data = bytearray(doc)
        last = None
        for match in re.finditer(rb'"[0-9a-f]{64}"', data):
            last = match
        if last is None:
            raise PublishError("nothing to tamper with")
        pos = last.end() - 2
        data[pos] = ord("1") if data[pos] == ord("0") else ord("0")
        doc = bytes(data)
    return doc, signature


def write_signed(out: str, relpath: str, doc: bytes, signature: bytes) -> dict:
    write_file(os.path.join(out, relpath), doc)
    write_file(os.path.join(out, relpath + ".minisig"), signature)
    return written(out, relpath, doc)


def publish_release(a) -> dict:
    variants = set(a.variant)
    files = release_files(a.from_folder)
    entry = pick_entry(files, a.entry)
    platform = "windows-x86" if "wrong-platform" in variants else a.platform
    doc = canonical(manifest_record(a, files, entry, platform))
    doc, signature = signed(doc, a, "manifest", a.release_id, a.release_seq, variants)
    for f in files:
        target = os.path.join(a.out, object_relpath(f["sha256"]))
        if not os.path.exists(target):
            copy_object(f, target)
    written = write_signed(a.out, manifest_relpath(a.release_id), doc, signature)
    return {"manifest": written, "files": len(files), "bytes": sum(f["size"] for f in files)}


def check_channel(a, variants):
    """The pointer's issue and expiry times, once they and its seq pass the
    checks this fixture makes."""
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
    published = published_seq(a.out, a.channel)
    if published is not None and a.seq < published and "seq-below" not in variants:
        raise PublishError(f"channel {a.channel}: seq {a.seq} is below the published seq "
                           f"{published}, which players' launchers refuse as a rollback; "
                           f"publish seq {published + 1} or higher")
    return issued, expires


def publish_channel(a) -> dict:
    variants = set(a.variant)
    manifest_path = os.path.join(a.out, manifest_relpath(a.release_id))
    manifest_bytes = read_host_file(a.out, manifest_relpath(a.release_id))
    if manifest_bytes is None:
        raise PublishError(f"{manifest_path}: no such file; publish the release first")
    release_seq = published_manifest_number(manifest_path, manifest_bytes, "release_seq")
    issued, expires = check_channel(a, variants)
    pointer = pointer_record(a, issued, expires, manifest_bytes, release_seq)
    if "future-format" in variants:
        pointer["format"] = FORMAT + 1
    doc, signature = signed(canonical(pointer), a, "channel", a.channel, a.seq, variants)
    written = write_signed(a.out, pointer_relpath(a.channel), doc, signature)
    return {"channel": written, "issued_unix": issued, "expires_unix": expires}


def main(argv) -> int:
    a = build_parser(lambda p: p.add_argument("--variant", action="append",
                                                   choices=VARIANTS, default=[])).parse_args(argv)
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
