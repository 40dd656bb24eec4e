"""The launcher's name and path rules, and its rules on the arguments that
become names.

The same rules, and the same reason texts, as the release library's
(zav-release/path.cpp); one table of cases runs against both."""

from .errors import PublishError
from .limits import (DIGITS, LAUNCHER_PREFIX, LOWER, MAX_PATH_BYTES, MAX_PATH_SEGMENTS,
                     MAX_SEGMENT_BYTES, MAX_SEQ, PATH_CHARS)


def is_channel_name(name: str) -> bool:
    """^[a-z][a-z0-9-]{0,15}$"""
    raw = name.encode("utf-8", "surrogateescape")
    return (1 <= len(raw) <= 16 and raw[0] in LOWER
            and all(b in LOWER or b in DIGITS or b == ord("-") for b in raw))


def is_release_id(release_id: str) -> bool:
    """1 to 24 of a-z 0-9 . _ -, starting and ending with a letter or digit."""
    raw = release_id.encode("utf-8", "surrogateescape")
    alnum = LOWER | DIGITS
    return (1 <= len(raw) <= 24 and raw[0] in alnum and raw[-1] in alnum
            and all(b in alnum or b in b"._-" for b in raw))


def release_id_fault(release_id: str):
    """Why a launcher cannot install a release under this id, or None: the
    release id rule, then the path rule the id meets as its release's folder."""
    if not is_release_id(release_id):
        return "does not match the release id rule"
    return path_fault(release_id)


def quoted(text: str) -> str:
    r"""text in double quotes on one line, as the launcher shows a name: quote
    and backslash escaped, control and unprintable characters as \t \r \n \0
    or \u{hex}, a byte that is not UTF-8 as U+FFFD."""
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    short = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for c in text:
        if c in short:
            out.append(short[c])
        elif c != " " and not c.isprintable():
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def is_hash_text(text: str) -> bool:
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def is_reserved_device_name(segment: bytes) -> bool:
    """Windows refuses these stems in any case and with any extension."""
    stem = segment.split(b".", 1)[0].rstrip(b" ").lower()
    if stem in (b"con", b"prn", b"aux", b"nul"):
        return True
    return len(stem) == 4 and stem[:3] in (b"com", b"lpt") and stem[3] in DIGITS


def path_fault(path: str):
    """Why a launcher refuses the release path, or None."""
    raw = path.encode("utf-8", "surrogateescape")
    if not raw:
        return "empty"
    if len(raw) > MAX_PATH_BYTES:
        return "longer than 160 bytes"
    for byte in raw:
        if byte not in PATH_CHARS:
            if byte < 0x20 or byte == 0x7F:
                return "control character"
            if byte >= 0x80:
                return "non-ASCII byte"
            return "character outside A-Z a-z 0-9 space ! & ( ) - . _"
    if raw.startswith(b"/") or raw.endswith(b"/"):
        return "leading or trailing '/'"
    segments = raw.split(b"/")
    if len(segments) > MAX_PATH_SEGMENTS:
        return "more than 8 segments"
    for segment in segments:
        if not segment:
            return "empty segment"
        if len(segment) > MAX_SEGMENT_BYTES:
            return "segment longer than 100 bytes"
        if segment in (b".", b".."):
            return "'.' or '..' segment"
        if segment.startswith(b" "):
            return "segment starts with a space"
        if segment.endswith((b".", b" ")):
            return "segment ends with '.' or space"
        if is_reserved_device_name(segment):
            return "reserved device name"
    return None


def case_collision(paths):
    """The first two paths (in the given order) that name one file or folder
    once A-Z and a-z count as the same, or None."""
    def fold(text):
        return bytes(b + 0x20 if 0x41 <= b <= 0x5A else b
                     for b in text.encode("utf-8", "surrogateescape"))

    files = {}
    folders = {}  # folded folder -> (folder as written, the path that brought it in)
    for path in paths:
        folded = fold(path)
        if folded in files:
            return files[folded], path
        files[folded] = path
        segments = path.split("/")
        for depth in range(1, len(segments)):
            folder = "/".join(segments[:depth])
            seen = folders.setdefault(fold(folder), (folder, path))
            if seen[0] != folder:
                return seen[1], path
    # A name used both as a file and as a folder: the smallest folded name.
    clashes = sorted(f for f in folders if f in files)
    if clashes:
        return files[clashes[0]], folders[clashes[0]][1]
    return None


def is_launcher_name(name: str) -> bool:
    return name.startswith(LAUNCHER_PREFIX)


def check_seq(option: str, value: int) -> None:
    if not 1 <= value <= MAX_SEQ:
        raise PublishError(f"{option} {value} is outside 1..{MAX_SEQ}; every launcher refuses it")


RELEASE_ID_RULE = ("1 to 24 of a-z 0-9 . _ -, starting and ending with a letter or digit, "
                   "and no reserved device name such as con, aux or com1")


def check_release_id(release_id: str, remedy: str) -> None:
    fault = release_id_fault(release_id)
    if fault:
        raise PublishError(f"release id {quoted(release_id)} breaks the launcher's rule "
                           f"({fault}; a release id is {RELEASE_ID_RULE}); {remedy}")


def check_package_channel(channel: str) -> None:
    """A launcher package names the game's channel, <channel>, and follows
    launcher-<channel> for itself; it refuses a channel that breaks the
    release path rule (a device name such as "con")."""
    game = channel[len(LAUNCHER_PREFIX):] if is_launcher_name(channel) else channel
    fault = path_fault(game)
    if fault is None:
        return
    if game == channel:
        raise PublishError(f"channel {quoted(channel)}: {fault}; every launcher package refuses "
                           "that channel, choose another --channel")
    raise PublishError(f"channel {quoted(channel)} belongs to the game channel {quoted(game)} "
                       f"({fault}), which every launcher package refuses; choose another "
                       "--channel")


def check_release_for_channel(channel: str, release_id: str) -> None:
    """A launcher follows launcher-<channel> for itself and <channel> for the
    game, and takes from each only its own kind of release."""
    if is_launcher_name(channel) and not is_launcher_name(release_id):
        raise PublishError(f"channel {channel} is a launcher's own channel: a launcher takes "
                           f"from it only a release whose id starts with {LAUNCHER_PREFIX}; "
                           f"point a game channel at {release_id}")
    if not is_launcher_name(channel) and is_launcher_name(release_id):
        raise PublishError(f"release {release_id} is a launcher release, which no launcher "
                           f"installs as the game; point {LAUNCHER_PREFIX}{channel} at it")
