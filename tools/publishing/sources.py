"""The source folder: which files a release holds, read once each, and what
never ships in it."""

import base64
import errno
import hashlib
import os
import stat

from .errors import PublishError
from .leaks import Search
from .limits import CHUNK_BYTES, MAX_FILE_BYTES, MAX_MANIFEST_FILES, MAX_TOTAL_BYTES
from .rules import case_collision, path_fault, quoted


def unreadable(path: str, e: OSError) -> PublishError:
    return PublishError(f"{path}: {e.strerror}; make it readable by this account or take it out "
                        "of the source folder")


def stamp_of(st: os.stat_result):
    """What changes when a file is written or replaced: its size, its
    modification time and the file its name stands for."""
    return st.st_size, st.st_mtime_ns, st.st_dev, st.st_ino


def changed_source(path: str) -> PublishError:
    return PublishError(f"{path} changed while it was published; publish the release again")


# What a path listed as a regular file answers once it was deleted, or
# replaced by a link or a folder, after the listing.
GONE = (errno.ENOENT, errno.ELOOP, errno.ENOTDIR, errno.EISDIR)


def source_error(path: str, e: OSError) -> PublishError:
    return changed_source(path) if e.errno in GONE else unreadable(path, e)


def read_source(path: str, stamp, sink=None, follow=False):
    """Reads a release file once through one descriptor, giving every chunk to
    sink as well (a buffer the next chunk reuses: valid until sink returns);
    returns the SHA-256 and size of exactly the bytes read. A file whose size
    or time is not the listing's stamp, before or after the read, is refused:
    a file still being written never ships half-written. With follow, path
    may be a link and stamp is its target's."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW))
    except OSError as e:
        raise source_error(path, e)
    digest = hashlib.sha256()
    # One buffer for every chunk: a fresh one each read costs as much again
    # as the hash in page faults.
    buffer = bytearray(min(CHUNK_BYTES, max(stamp[0], 1)))
    size = 0
    try:
        before = os.fstat(fd)
        while True:
            try:
                got = os.readv(fd, [buffer])
            except OSError as e:
                raise source_error(path, e)
            if not got:
                break
            chunk = buffer if got == len(buffer) else buffer[:got]
            digest.update(chunk)
            size += got
            if sink is not None:
                sink(chunk)
            if size > stamp[0]:
                break  # grown since the listing: refused below
        after = os.fstat(fd)
    finally:
        os.close(fd)
    if stamp_of(before) != stamp or stamp_of(after) != stamp or size != stamp[0]:
        raise changed_source(path)
    return digest.hexdigest(), size


def reopen_source(path: str, stamp, follow=False):
    """The file read before, open again as a binary file object, as long as
    it is still the file the listing's stamp names."""
    try:
        f = os.fdopen(os.open(path, os.O_RDONLY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)),
                      "rb")
    except OSError as e:
        raise source_error(path, e)
    if stamp_of(os.fstat(f.fileno())) != stamp:
        f.close()
        raise changed_source(path)
    return f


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


def release_files(folder: str, secrets=(), needles=()):
    """The manifest's file entries, with the source of each; none of them is
    one of the secrets (see Secret) or holds one of the needles (see leaks)."""
    files = []
    for rel, full in list_release_files(folder):
        try:
            st = os.lstat(full)
        except OSError as e:
            raise source_error(full, e)
        stamp = stamp_of(st)
        if stamp[0] > MAX_FILE_BYTES:
            raise PublishError(f"{full}: {stamp[0]} bytes; a release file holds at most "
                               f"{MAX_FILE_BYTES}")
        files.append({"path": rel, "size": stamp[0], "source": full, "stamp": stamp})
    total = sum(f["size"] for f in files)
    if total > MAX_TOTAL_BYTES:
        raise PublishError(f"{folder}: {total} bytes; a release holds at most {MAX_TOTAL_BYTES}")
    # Hashed once every size passes: a refused release is not read at all.
    for f in files:
        f["sha256"] = judge_file(f["source"], f["stamp"], secrets, needles, "source")
    return files


def judge_file(path: str, stamp, secrets, needles, kind: str, follow=False) -> str:
    """Reads the file at path once, refusing it when it is or holds a secret
    (what it holds inside, within the search's budget, is read again);
    returns its SHA-256."""
    head, search = Head(), Search(needles)

    def sink(chunk: bytes) -> None:
        head.take(chunk)
        search.feed(chunk)

    def read(how):
        try:
            return how()
        except PublishError:
            if kind != "package":
                raise
            raise PublishError(f"{path} changed or cannot be read while the tool read the "
                               "package; make it readable and run the same command again")

    sha256, _ = read(lambda: read_source(path, stamp, sink, follow))
    for secret in secrets:
        secret.refuse(path, stamp, sha256, head.data, kind)
    # What the file holds inside it is read from the file again, within a budget.
    found = read(lambda: search.finish(lambda: reopen_source(path, stamp, follow)))
    if found:
        what, member = found
        fate, remedy = FATES[kind]
        inside = f" (inside it, in {member})" if member else ""
        raise PublishError(f"{path} holds {what}{inside}; {fate}, {remedy}")
    return sha256


class Head:
    """The first bytes of a file as it is read: enough to know a key file."""

    def __init__(self):
        self.data = b""

    def take(self, chunk: bytes) -> None:
        if len(self.data) <= MAX_KEY_FILE_BYTES:
            self.data += chunk[:MAX_KEY_FILE_BYTES + 1 - len(self.data)]


# A minisign secret key file is two short lines; anything longer is no key.
MAX_KEY_FILE_BYTES = 4096


def is_minisign_secret_key(data: bytes) -> bool:
    """Whether data is a minisign secret key file: an untrusted comment, then
    the key as base64 (Ed25519, with its KDF and checksum: 158 bytes)."""
    if len(data) > MAX_KEY_FILE_BYTES:
        return False
    lines = data.split(b"\n")
    if len(lines) < 2 or not lines[0].startswith(b"untrusted comment:"):
        return False
    try:
        raw = base64.b64decode(lines[1].strip(), validate=True)
    except ValueError:
        return False
    return len(raw) == 158 and raw[:2] == b"Ed"


FATES = {"source": ("every player would install it", "take it out of the source folder"),
         "package": ("every player would download it",
                     "take it out of the launcher's package")}


class Secret:
    """A file that never ships: the key's secret half or its password file,
    known by the file it is and by its bytes. Any minisign secret key, another
    key's included, never ships either: it is never game content."""

    def __init__(self, path: str, what: str):
        self.path, self.what = path, what
        try:
            with open(path, "rb") as f:
                st = os.fstat(f.fileno())
                data = f.read()
        except OSError:
            # Not there or unreadable: no file can hold its bytes for this run.
            self.file, self.sha256 = None, None
            return
        self.file = (st.st_dev, st.st_ino)
        # An empty file holds no secret, and any empty file would match it.
        self.sha256 = hashlib.sha256(data).hexdigest() if data else None

    def refuse(self, path: str, stamp, sha256: str, head: bytes, kind: str) -> None:
        fate, remedy = FATES[kind]
        if self.file is not None and stamp[2:] == self.file:
            raise PublishError(f"{path} is {self.path}, {self.what}, at another path; {fate}, "
                               f"{remedy}")
        if self.sha256 is not None and sha256 == self.sha256:
            raise PublishError(f"{path} holds the bytes of {self.path}, {self.what}; {fate}, "
                               f"{remedy}")
        if is_minisign_secret_key(head):
            raise PublishError(f"{path} is a minisign secret key, which is never game content; "
                               f"{fate}, {remedy}")


def secrets_of(key_dir: str, password_file=None):
    """The files no release or package ever holds, for --key and --password-file."""
    found = [Secret(os.path.join(key_dir, "minisign.key"), "the signing key")]
    if password_file is not None:
        found.append(Secret(password_file, "the key's password file"))
    return found


def check_package_holds_no_secret(package: str, secrets, needles=()) -> None:
    """The launcher's package folder is what players download: neither the
    key nor its password lies anywhere in it."""
    def refuse(e: OSError):
        raise PublishError(f"{e.filename}: {e.strerror}; the tool reads the whole package "
                           "folder to keep the signing key out of it, make it readable")

    if not os.path.isdir(package):
        return
    for dirpath, dirnames, filenames in os.walk(package, onerror=refuse):
        dirnames.sort()
        for name in dirnames:
            if os.path.islink(os.path.join(dirpath, name)):
                raise PublishError(f"{os.path.join(dirpath, name)}: a link to a folder, which the "
                                   "tool does not follow; put the folder itself in the package")
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            # A link ships as what it points at: whoever packs the folder
            # copies its target's bytes.
            try:
                st = os.stat(full)
            except FileNotFoundError:
                continue  # a link to nothing ships nothing
            except OSError as e:
                raise PublishError(f"{full}: {e.strerror}")
            if not stat.S_ISREG(st.st_mode):
                continue
            judge_file(full, stamp_of(st), secrets, needles, "package", follow=True)


def is_inside(path: str, folder: str) -> bool:
    """Whether path is folder or lies below it, links resolved."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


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
