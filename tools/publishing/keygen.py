"""keygen: makes the key pair, or keeps the one a folder holds."""

import os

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
    if password_file is not None and not made:
        # The kept key is said to be protected by this password only once it signs with it.
        sign(b"", key_dir, "zav/1 keygen", read_password(password_file) + "\n")
    return {"public_key": pub, "secret_key": sec, "key_line": verifier.key_line,
            "protected": protected}
