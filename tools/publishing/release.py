"""release: stores a release's files as objects and signs its manifest."""

import os

from .canonical import canonical
from .documents import check_entry, check_exe_suffix, manifest_record, pick_entry
from .errors import PublishError
from .host import (Publication, host_document, manifest_relpath, object_relpath,
                   published_manifest_number)
from .launcher_build import check_launcher_release, check_launcher_release_seq
from .leaks import needles_of
from .limits import LAUNCHER_REVISION, MAX_MANIFEST_BYTES, PLATFORM
from .rules import check_release_id, check_seq, is_hash_text, is_launcher_name, path_fault, quoted
from .signing import sign, trusted_comment
from .sources import release_files, secrets_of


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


def plan_release(a, answer, publication: Publication, now: int):
    """Checks and signs the release; returns its manifest's bytes, its files
    and its creation time."""
    files = release_files(a.from_folder, secrets_of(a.key, a.password_file),
                          needles_of(a.key, a.password_file))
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
