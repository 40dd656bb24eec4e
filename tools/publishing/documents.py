"""The manifest and the channel pointer as records."""

import hashlib
import time

from .errors import PublishError
from .limits import FORMAT
from .rules import quoted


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
        # Made one entry at a time as canonical() writes them.
        "files": ({"path": f["path"], "size": f["size"], "sha256": f["sha256"]} for f in files),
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
