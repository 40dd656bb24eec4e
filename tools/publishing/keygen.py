"""keygen: makes the key pair, or keeps the one a folder holds."""

import base64
import os
import sys

from .errors import PublishError
from .signing import Verifier, key_is_protected, read_password, run_minisign, sign


def keygen(key_dir: str, force: bool = False, password_file=None) -> dict:
    """Makes the key pair, or keeps the one DIR holds. A kept key is never
    changed: --password-file does not protect a key made without a password,
    and a half of a pair is never completed by a new pair."""
    os.makedirs(key_dir, exist_ok=True)
    pub = os.path.join(key_dir, "minisign.pub")
    sec = os.path.join(key_dir, "minisign.key")
    have_pub, have_sec = os.path.lexists(pub), os.path.lexists(sec)
    if not force and have_sec and not have_pub:
        raise PublishError(f"{sec} has no minisign.pub beside it; recreate it with "
                           f"`minisign -R -s {sec} -p {pub}` (a new pair would replace the key "
                           "players trust; --force makes one)")
    if not force and have_pub and not have_sec:
        raise PublishError(f"{pub} has no minisign.key beside it: it is the key players trust, "
                           "kept apart from its secret half; sign where minisign.key is (a new "
                           "pair would replace it; --force makes one)")
    made = force or not have_sec
    if made:
        if password_file is None:
            run_minisign(["-G", "-f", "-W", "-p", pub, "-s", sec],
                         what=f"{sec}: minisign could not make the key pair")
        else:
            password = read_password(password_file)
            run_minisign(["-G", "-f", "-p", pub, "-s", sec], f"{password}\n{password}\n",
                         what=f"{sec}: minisign could not make the key pair")
    verifier = Verifier(key_dir)
    protected = key_is_protected(sec)
    if password_file is not None and not protected:
        raise PublishError(f"{sec} already exists without a password and keygen keeps an existing "
                           f"key as it is; protect it with `minisign -C -s {sec}` (a new pair "
                           "would replace the key players trust; --force makes one)")
    if not made:
        check_kept_pair(key_dir, verifier, protected, password_file)
    return {"public_key": pub, "secret_key": sec, "key_line": verifier.key_line,
            "protected": protected}


def check_kept_pair(key_dir: str, verifier: Verifier, protected: bool, password_file) -> None:
    """A kept pair is one key: minisign.pub is the public half of minisign.key.
    A key without a password names its key id in the clear; a protected one
    shows it by signing (with the password, which is then checked too)."""
    sec = os.path.join(key_dir, "minisign.key")
    mismatch = PublishError(f"{verifier.pub} is not the public half of {sec} (another key's), so "
                            "no release it signs verifies; recreate it with `minisign -R -s "
                            f"{sec} -p {verifier.pub}`, or restore the pair from its backup")
    if not protected:
        with open(sec, encoding="ascii") as f:
            raw = base64.b64decode(f.read().splitlines()[1])
        # Algorithms, KDF parameters, then the key id of the key itself.
        if raw[54:62] != verifier.key_id:
            raise mismatch
        return
    if password_file is not None:
        answer = read_password(password_file) + "\n"
    elif sys.stdin.isatty():
        answer = None  # minisign asks the terminal
    else:
        raise PublishError(f"{sec} is password-protected; pass --password-file, keygen signs with "
                           "the kept key to check that minisign.pub beside it is its public half")
    # The kept key is said to be protected by this password, and to be the
    # key minisign.pub names, only once it signs with it.
    doc = b"zav/1 keygen"
    signature = sign(doc, key_dir, "zav/1 keygen", answer)
    if not verifier.verifies(doc, signature):
        raise mismatch
