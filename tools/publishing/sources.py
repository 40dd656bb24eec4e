"""The source folder: which files a release holds, read once each, and what
never ships in it."""

import hashlib
import os

from .errors import PublishError
from .limits import CHUNK_BYTES, MAX_FILE_BYTES, MAX_MANIFEST_FILES, MAX_TOTAL_BYTES
from .rules import case_collision, path_fault, quoted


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
