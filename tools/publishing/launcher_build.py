"""A launcher release: the launcher alone, and the build it names itself."""

import json
import os
import shutil
import tempfile

from .errors import PublishError
from .code_signature import NOT_TIMESTAMPED, signature_fault
from .limits import (LAUNCHER_ENTRY, LAUNCHER_PREFIX, MAX_LAUNCHER_FILE_BYTES, MAX_SEQ,
                     SELF_CHECK_CLOSE_SECONDS, SELF_CHECK_SECONDS)
from .rules import is_launcher_name, quoted
from .self_check import read_identity, run_self_check
from .sources import changed_source, read_source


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


def launcher_build_seq(f, key_dir: str) -> int:
    """The build_seq the launcher build f names itself with, once it carries
    the signature a launcher checks: the build runs with --self-check, as a
    launcher runs it before staging it, from a scratch folder that holds
    exactly the bytes the manifest names and a distribution.json with --key's
    public key, and its answer is read by a launcher's rules."""
    source = f["source"]
    scratch = tempfile.mkdtemp(prefix="zav-publish-build-")
    try:
        exe = os.path.join(scratch, LAUNCHER_ENTRY)
        try:
            with open(exe, "wb") as copy:
                copied = read_source(source, f["stamp"], copy.write)
            os.chmod(exe, 0o700)
            with open(os.path.join(scratch, "distribution.json"), "w", encoding="utf-8") as dist:
                with open(os.path.join(key_dir, "minisign.pub"), encoding="utf-8") as pub:
                    json.dump({"base_url": "https://localhost/", "channel": "live",
                               "public_key": pub.read(), "client_args": []}, dist)
            with open(exe, "rb") as copy:
                fault = signature_fault(copy.read())
        except OSError as e:
            raise PublishError(f"{scratch}: {e.strerror}; the launcher build is checked in the "
                               "temporary folder (TMPDIR), make room there")
        if copied != (f["sha256"], f["size"]):
            raise changed_source(source)
        if fault == NOT_TIMESTAMPED:
            fault += (" (no timestamp token over the signature from an authority whose root "
                      "this machine trusts, as SSL_CERT_FILE and SSL_CERT_DIR name them)")
        if fault:
            raise PublishError(f"{source}: launcher signature: {fault}, so every launcher "
                               "refuses to stage it; sign and timestamp the build as step 2 of "
                               "docs/publishing.md (\"Sign and timestamp\") says, then publish "
                               "the signed file")
        env = dict(os.environ, LOCALAPPDATA=scratch)
        try:
            answer = run_self_check(exe, scratch, env)
        except OSError as e:
            raise PublishError(f"{source}: {e.strerror}; the tool runs the launcher build "
                               "with --self-check to read its build_seq, publish it from a "
                               "machine that runs it")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if answer.code is None:
        raise PublishError(f"{source}: no answer to --self-check within "
                           f"{SELF_CHECK_SECONDS} s; publish a launcher build that runs here")
    said = answer.err.decode("utf-8", "replace").strip().splitlines()
    if answer.code != 0:
        raise PublishError(f"{source}: --self-check exited with {answer.code} "
                           f"({said[-1] if said else 'nothing said'}); publish a launcher build "
                           "that passes its own --self-check")
    if not answer.closed:
        raise PublishError(f"{source}: --self-check exited, but its output did not close within "
                           f"{SELF_CHECK_CLOSE_SECONDS} s (a process it started holds it), and "
                           "every launcher refuses such a build; publish a launcher build whose "
                           "--self-check leaves nothing running")
    identity = read_identity(answer.out)
    if identity is None:
        raise PublishError(f"{source}: --self-check printed no identity line a launcher reads "
                           "(one JSON object with build_seq, revision and version, each key "
                           "once); publish a launcher build")
    if not identity["signature_pinned"]:
        raise PublishError(f"{source}: --self-check says the build does not enforce the "
                           "signature pin (signature_pinned is not true), and every launcher "
                           "refuses to stage it; publish a launcher build")
    return identity["build_seq"]


def check_launcher_release_seq(a, f) -> None:
    """A launcher stages a launcher release only when the build answers its
    --self-check with the release_seq as its build_seq."""
    build_seq = launcher_build_seq(f, a.key)
    if not 1 <= build_seq <= MAX_SEQ:
        raise PublishError(f"{f['source']}: build_seq {build_seq} is outside 1..{MAX_SEQ}, and "
                           "no launcher takes that build as an update; build it with "
                           "-DZAV_LAUNCHER_BUILD_SEQ=<its sequence number>")
    if a.release_seq is None:
        a.release_seq = build_seq
    elif a.release_seq != build_seq:
        raise PublishError(f"release {a.release_id}: --release-seq {a.release_seq} is not the "
                           f"build_seq {build_seq} of {f['source']}, and every launcher refuses "
                           "to stage it; give the build's own sequence or leave --release-seq out")
