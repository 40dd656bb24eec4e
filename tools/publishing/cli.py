"""The command line."""

import argparse
import json
import sys

from .errors import PublishError
from .limits import PLATFORM
from .distribution import write_distribution
from .keygen import keygen
from .publish import publish


def build_parser(more_options=None):
    """The command line; more_options(p), when given, adds options to each
    command but keygen."""
    parser = argparse.ArgumentParser(prog="zav_publish.py",
                                     description="Publishes releases on a release host tree.")
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--key", required=True, help="folder of minisign.key / minisign.pub")
        p.add_argument("--out", required=True, help="release host folder to write into")
        p.add_argument("--password-file", help="first line: the password of minisign.key")
        if more_options:
            more_options(p)

    def release_args(p, seq_required=True):
        p.add_argument("--release-id", required=True)
        p.add_argument("--release-seq", type=int, required=seq_required)
        p.add_argument("--from", dest="from_folder", required=True)
        p.add_argument("--entry")
        p.add_argument("--platform", default=PLATFORM)
        p.add_argument("--min-launcher", type=int, default=1)
        p.add_argument("--created", type=int)
        p.add_argument("--record-sha256")

    def channel_args(p, with_release_id=True):
        p.add_argument("--channel", required=True)
        p.add_argument("--seq", type=int, required=True)
        if with_release_id:
            p.add_argument("--release-id", required=True)
        p.add_argument("--issued", type=int)
        group = p.add_mutually_exclusive_group()
        group.add_argument("--expires", type=int)
        group.add_argument("--lifetime", type=int, default=7 * 86400)

    p = sub.add_parser("keygen", help="make a key pair")
    p.add_argument("--key", required=True)
    p.add_argument("--force", action="store_true")
    p.add_argument("--password-file", help="first line: the password to protect the key with")

    p = sub.add_parser("distribution", help="write the distribution.json of a launcher package")
    p.add_argument("--key", required=True, help="folder of minisign.pub")
    p.add_argument("--package", required=True, help="folder of the launcher's package")
    p.add_argument("--base-url", required=True)
    p.add_argument("--channel", required=True)
    p.add_argument("--client-args", required=True,
                   help="the game client's arguments, separated by spaces")
    p.add_argument("--website-url")
    p.add_argument("--password-file",
                   help="the key's password file, so that the package is searched for it too")

    p = sub.add_parser("release", help="store objects and write the signed manifest")
    common(p)
    release_args(p)

    p = sub.add_parser("channel", help="write the signed channel pointer")
    common(p)
    channel_args(p)

    p = sub.add_parser("publish", help="release and channel in one go")
    common(p)
    release_args(p, seq_required=False)
    channel_args(p, with_release_id=False)
    return parser


def run(a) -> dict:
    """Runs the command a names; returns what it wrote."""
    if a.command == "keygen":
        return keygen(a.key, a.force, a.password_file)
    if a.command == "distribution":
        return write_distribution(a)
    return publish(a)


def main(argv) -> int:
    a = build_parser().parse_args(argv)
    try:
        print(json.dumps(run(a), sort_keys=True))
        return 0
    except PublishError as e:
        print(f"zav_publish.py: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        named = f"{e.filename}: " if e.filename else ""
        print(f"zav_publish.py: {named}{e.strerror}", file=sys.stderr)
        return 1
