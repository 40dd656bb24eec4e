"""The release host's layout, its lock, and how a run writes onto it."""

import contextlib
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import random
import re

from .errors import PublishError
from .signing import Judgement, Verifier
from .sources import changed_source, read_source


def object_relpath(sha256: str) -> str:
    return os.path.join("objects", "sha256", sha256[:2], sha256)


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


def written(out: str, relpath: str, doc: bytes) -> dict:
    return {"path": os.path.join(out, relpath), "sha256": hashlib.sha256(doc).hexdigest(),
            "size": len(doc)}


def temporary_sibling(folder: str, prefix: str):
    """A new file beside the target, created with the mode a plain create
    would give it (the umask applies): the web server reads what lands on the
    host."""
    os.makedirs(folder, exist_ok=True)
    return new_sibling(folder, prefix)


def new_sibling(folder: str, prefix: str):
    """temporary_sibling in a folder that exists."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW
    while True:
        name = "".join(SIBLING_NAMES.choices(SIBLING_CHARACTERS, k=8))
        tmp = os.path.join(folder, f"{prefix}.{name}.tmp")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue


# The eight random characters of a temporary sibling's name; the exclusive
# create decides, so two runs drawing the same name only draw again.
SIBLING_NAMES = random.Random()
SIBLING_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"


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


def stage_file(path: str, data: bytes, flush=True) -> str:
    """Writes data (flushed unless told otherwise) as a temporary sibling of
    path; returns its name. Nothing of it stays when that fails."""
    tmp = None
    try:
        fd, tmp = temporary_sibling(os.path.dirname(path), os.path.basename(path))
        try:
            write_all(fd, data)
            if flush:
                os.fsync(fd)
        finally:
            os.close(fd)
        return tmp
    except OSError as e:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)
        raise host_write_error(path, e)


def write_all(fd: int, data) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def copy_object(f, target: str, folder_made=False) -> None:
    """Copies a release file (a manifest entry with its source and stamp) into
    the object store through a temporary sibling, hashing what it copies: the
    object lands only when its bytes are the ones the manifest names. It is
    not flushed: the run flushes the host's volume once, after every object."""
    tmp = None
    try:
        folder = os.path.dirname(target)
        prefix = f["sha256"][:16]
        fd, tmp = new_sibling(folder, prefix) if folder_made else temporary_sibling(folder,
                                                                                     prefix)
        try:
            copied = read_source(f["source"], f["stamp"], lambda chunk: write_all(fd, chunk))
        finally:
            os.close(fd)
        if copied != (f["sha256"], f["size"]):
            raise changed_source(f["source"])
        os.replace(tmp, target)
    except OSError as e:
        raise host_write_error(target, e)
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)


def open_folder(path: str) -> int:
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def flush_folder(path: str) -> None:
    """Puts the names in the folder at path on disk."""
    try:
        fd = open_folder(path)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError as e:
        raise host_write_error(path, e)


_LIBC = ctypes.CDLL(None, use_errno=True)
_SYNCFS = getattr(_LIBC, "syncfs", None)


def flush_volume(fd: int) -> None:
    """Puts everything written on the file system that holds the folder fd on
    disk, in one call instead of one per file. It reports a write that failed
    on that file system since fd was opened."""
    if _SYNCFS is None:
        os.sync()
        return
    if _SYNCFS(fd) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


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
        """Objects and documents, all unflushed, then one flush of the host's
        volume, then each document renamed into place with its signature and
        its folder flushed: every name the pointer reaches is on disk before
        the pointer, and a full volume never leaves a document without its
        signature."""
        remove_temporaries(self.out)
        try:
            # Opened before the first write: its flush reports every failed one.
            volume = open_folder(self.out)
        except OSError as e:
            raise host_write_error(self.out, e)
        staged = []
        try:
            self.write_objects()
            self.landed = True
            for relpath, data in self.documents:
                path = os.path.join(self.out, relpath)
                staged.append((stage_file(path, data, flush=False), path))
            try:
                flush_volume(volume)
            except OSError as e:
                raise host_write_error(self.out, e)
            while staged:
                tmp, path = staged[0]
                try:
                    os.replace(tmp, path)
                except OSError as e:
                    raise host_write_error(path, e)
                staged.pop(0)
                # A document and then its signature: the pair is on disk
                # before the next document (the pointer after the manifest).
                if path.endswith(".minisig"):
                    flush_folder(os.path.dirname(path))
        finally:
            os.close(volume)
            for tmp, _ in staged:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)

    def write_objects(self) -> None:
        """Copies the objects the host lacks. When one fails (a source file
        changed, a full volume), the ones this run added go again: no document
        names them yet, and the host stays as it was."""
        added = []
        made = set()  # the object folders this run knows are there
        try:
            for f in self.objects:
                target = os.path.join(self.out, object_relpath(f["sha256"]))
                if os.path.exists(target):
                    continue
                folder = os.path.dirname(target)
                folders = [] if folder in made else [
                    d for d in (folder, os.path.dirname(folder), os.path.join(self.out, "objects"))
                    if not os.path.lexists(d)]
                added.append((target, folders))
                if folder not in made:
                    try:
                        os.makedirs(folder, exist_ok=True)
                    except OSError as e:
                        raise host_write_error(target, e)
                    made.add(folder)
                copy_object(f, target, folder_made=True)
        except BaseException:
            for target, folders in reversed(added):
                with contextlib.suppress(OSError):
                    if os.path.lexists(target):
                        os.unlink(target)
                    for folder in folders:
                        os.rmdir(folder)
            raise
