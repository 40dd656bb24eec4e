"""release, channel and publish (the two in one go), under the host's lock."""

import time

from .channel import check_channel_args, check_channel_seq, plan_channel
from .host import HostLock, Publication, manifest_relpath, pointer_relpath, written
from .release import check_release_args, plan_release
from .rules import check_seq, is_launcher_name
from .signing import Verifier, key_answer
from .sources import check_out_outside_from, check_secrets_outside


def publish(a) -> dict:
    """Runs release, channel or publish: every check, then every signature,
    then the writes, all under the host's lock."""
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
