"""The launcher's limits and the names a launcher release carries."""

PLATFORM = "windows-x86_64"
FORMAT = 2
LAUNCHER_REVISION = 3
# The launcher's limits on release paths, documents and pointers.
MAX_PATH_BYTES = 160
MAX_PATH_SEGMENTS = 8
MAX_SEGMENT_BYTES = 100
MAX_SEQ = 2 ** 53 - 1
MAX_MANIFEST_BYTES = 33554432
MAX_MANIFEST_FILES = 200000
MAX_FILE_BYTES = 4294967296
MAX_TOTAL_BYTES = 68719476736
MAX_POINTER_LIFETIME = 2678400
POINTER_CLOCK_SKEW = 300
# A launcher release: the launcher's own channel and release ids start with
# this, and it holds one file, the launcher, of at most this size.
LAUNCHER_PREFIX = "launcher-"
LAUNCHER_ENTRY = "Tarvenholt Launcher.exe"
MAX_LAUNCHER_FILE_BYTES = 67108864
MAX_DISTRIBUTION_BYTES = 16384
CHUNK_BYTES = 1 << 20
# As long as a launcher waits for a build's --self-check answer, then for
# its output to close, and as much of that answer as it reads.
SELF_CHECK_SECONDS = 30
SELF_CHECK_CLOSE_SECONDS = 5
SELF_CHECK_ANSWER_BYTES = 16384
PATH_CHARS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/ !&()-._")
LOWER = frozenset(b"abcdefghijklmnopqrstuvwxyz")
DIGITS = frozenset(b"0123456789")
