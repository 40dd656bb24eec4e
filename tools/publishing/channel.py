"""channel: signs the pointer that names a release."""

import os

from .canonical import canonical
from .documents import pointer_record
from .errors import PublishError
from .host import (Publication, host_document, manifest_relpath, pointer_relpath,
                   published_manifest_number, published_seq)
from .limits import MAX_POINTER_LIFETIME, POINTER_CLOCK_SKEW
from .rules import (check_package_channel, check_release_for_channel, check_release_id, check_seq,
                    is_channel_name, quoted)
from .signing import Verifier, sign, trusted_comment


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
