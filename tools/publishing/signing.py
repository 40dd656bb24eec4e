"""The key pair, minisign, and the judgement of signatures on the host."""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from .errors import PublishError


def run_minisign(args, answer="", terminal=False, what="minisign") -> None:
    """answer: what minisign reads for its password prompts; with terminal, the
    tool's own terminal answers them instead. A failure is told as what, then
    minisign's own last word on it (its prompts and progress come before)."""
    if terminal:
        proc = subprocess.run(["minisign", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    else:
        proc = subprocess.run(["minisign", *args], input=answer,
                              capture_output=True, text=True)
    if proc.returncode != 0:
        said = [line.strip() for line in proc.stderr.splitlines() if line.strip()]
        raise PublishError(f"{what} ({said[-1] if said else f'exit {proc.returncode}'})")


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


def sign(doc: bytes, key_dir: str, comment: str, answer, legacy=False) -> bytes:
    """The minisign signature of doc, made in a scratch folder of its own:
    nothing reaches the host before every signature of the run exists."""
    scratch = tempfile.mkdtemp(prefix="zav-publish-sign-")
    try:
        doc_path = os.path.join(scratch, "document")
        try:
            with open(doc_path, "wb") as f:
                f.write(doc)
        except OSError as e:
            raise PublishError(f"{scratch}: {e.strerror}; the documents are signed in the "
                               "temporary folder (TMPDIR), make room there")
        args = ["-S", "-s", os.path.join(key_dir, "minisign.key"), "-m", doc_path,
                "-x", doc_path + ".minisig", "-c", "signature from zav_publish", "-t", comment]
        if legacy:
            args.insert(1, "-l")
        sec = os.path.join(key_dir, "minisign.key")
        hint = "; check the password in --password-file" if answer not in (None, "") else ""
        try:
            run_minisign(args, answer or "", terminal=answer is None,
                         what=f"{sec}: minisign could not sign with it")
        except PublishError as e:
            # The scratch folder means nothing to the publisher.
            raise PublishError(str(e).replace(doc_path, "the document") + hint)
        with open(doc_path + ".minisig", "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def trusted_comment(kind: str, doc_id: str, seq: int, doc: bytes) -> str:
    return f"zav/1 {kind} {doc_id} {seq} {hashlib.sha256(doc).hexdigest()}"


def key_id(line: bytes, size: int):
    """The key id that a minisign key line (42 bytes) or signature line (74
    bytes) names, with its algorithm, or None."""
    try:
        raw = base64.b64decode(line, validate=True)
    except ValueError:
        return None
    return (raw[:2], raw[2:10]) if len(raw) == size else None


class Judgement:
    """valid: the signature is the key's over the document, prehashed, with this
    tool's trusted comment for it; seq: the seq that comment names, if any."""

    def __init__(self, valid: bool, seq=None):
        self.valid = valid
        self.seq = seq


class Verifier:
    """Judges signatures on the host by the public half of --key."""

    def __init__(self, key_dir: str):
        self.pub = os.path.join(key_dir, "minisign.pub")
        try:
            with open(self.pub, "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            raise PublishError(f"{self.pub}: no public key; keep the key's minisign.pub beside "
                               "minisign.key")
        except OSError as e:
            raise PublishError(f"{self.pub}: {e.strerror}")
        found = key_id(lines[1], 42) if len(lines) == 2 else None
        if found is None:
            raise PublishError(f"{self.pub}: not a minisign public key; restore it from the "
                               "key's backup, or recreate it with `minisign -R`")
        self.key_id = found[1]
        self.key_line = lines[1].decode("ascii")

    def judge(self, path: str, doc: bytes, signature: bytes, kind: str, doc_id: str) -> Judgement:
        """Refuses a signature by another key: the host is someone else's, or
        --key is not the key its players trust."""
        lines = signature.split(b"\n")
        found = key_id(lines[1], 74) if len(lines) >= 4 else None
        if found is None:
            return Judgement(False)
        algorithm, signer = found
        if signer != self.key_id:
            raise PublishError(f"{path}.minisig is signed by another key than {self.pub}; pass "
                               "the --key this host is signed with")
        prefix = b"trusted comment: "
        words = lines[2][len(prefix):].split(b" ") if lines[2].startswith(prefix) else []
        if (len(words) != 5 or words[0] != b"zav/1" or words[1] != kind.encode()
                or words[2] != doc_id.encode() or not words[3].isdigit()):
            return Judgement(False)
        seq = int(words[3])
        if algorithm != b"ED" or words[4] != hashlib.sha256(doc).hexdigest().encode():
            return Judgement(False, seq)
        return Judgement(self.verifies(doc, signature), seq)

    def verifies(self, doc: bytes, signature: bytes) -> bool:
        scratch = tempfile.mkdtemp(prefix="zav-publish-verify-")
        try:
            doc_path = os.path.join(scratch, "document")
            with open(doc_path, "wb") as f:
                f.write(doc)
            with open(doc_path + ".minisig", "wb") as f:
                f.write(signature)
            proc = subprocess.run(["minisign", "-V", "-q", "-p", self.pub, "-m", doc_path,
                                   "-x", doc_path + ".minisig"], stdin=subprocess.DEVNULL,
                                  capture_output=True)
            return proc.returncode == 0
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
