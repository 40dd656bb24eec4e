#!/usr/bin/env python3
"""zav_publish.py - publishes Tarvenholt releases on a release host tree.

The tool itself is the package beside this file (publishing/), one module a
command over the rules and the host they share.

The tree it writes below --out is what the launcher fetches from a release host:

    objects/sha256/<h[0:2]>/<h>          every release file, named by its SHA-256
    releases/<release id>/manifest.json   the canonical release manifest
    releases/<release id>/manifest.json.minisig
    channels/<channel>.json               the canonical channel pointer
    channels/<channel>.json.minisig

Documents are written in the launcher's one canonical byte form and signed
with the real `minisign` CLI (prehashed Ed25519). Each signature carries the
trusted comment "zav/1 <kind> <id> <seq> <sha256 of the document bytes>".

Commands (all print one JSON object describing what they wrote):

  keygen  --key DIR [--force] [--password-file FILE]
      Makes DIR/minisign.pub and DIR/minisign.key: without a password
      (`minisign -G -W`), or protected by the first line of FILE. A pair DIR
      holds is kept as it is (--password-file must then be its password);
      --password-file over a key without a password, one half of a pair
      without the other, or a minisign.pub of another key, is refused.

  distribution --key DIR --package FOLDER --base-url URL --channel NAME
          --client-args "ARG ..." [--website-url URL]
      Writes FOLDER/distribution.json for a launcher package, with DIR's
      public key, checked by the rules a launcher reads it with (its URLs by
      the launcher's URL parser's); never into a FOLDER that holds the
      signing key or any minisign secret key.

  release --key DIR --out HOST --release-id ID --release-seq N --from FOLDER
          [--entry PATH] [--min-launcher N] [--created UNIX] [--record-sha256 HEX]
      Stores every file of FOLDER as an object and writes the signed manifest.
      --entry defaults to the only file whose name ends in ".exe".

  channel --key DIR --out HOST --channel NAME --seq N --release-id ID
          [--issued UNIX] [--expires UNIX | --lifetime SECS]
      Writes the signed pointer naming releases/ID/manifest.json as it stands on HOST.
      --issued defaults to now, --lifetime to 7 days.

  publish  the two above in one go: every option of both; --release-seq defaults
           to --seq, or for a launcher release to the build's own.

A launcher release's release_seq is the build_seq the build itself names:
the tool runs it with --self-check, as a launcher does before staging it.

A password-protected minisign.key is unlocked with the first line of
--password-file FILE, or, without that option, by minisign's own prompt when
the tool runs on a terminal.

Every argument is checked by the launcher's own rules before anything is
written, and every document is signed before the first byte lands on the host,
so a refused run (exit 1) leaves the host as it was. Refused: a release id
(a reserved device name such as "con" included), channel name or release
path that the launcher refuses, or a channel a launcher package cannot name
(a device name); a source file that is a link, not a regular file or
unreadable, or that changes while it is read (the manifest's size and hash
are those of the bytes stored) or is removed or replaced meanwhile; --out
inside --from; --from or --out holding --key's minisign.key or the
--password-file, or a source file that is either by another path, holds the
bytes of either or is any minisign secret key; two paths that
name one file or folder once letter case is ignored; an entry that is not one
of the release's files or does not end in ".exe"; a platform other than
"windows-x86_64"; a minimum launcher revision above 3 (this launcher's); a
file, a release or a manifest above the launcher's sizes; a launcher release
(id "launcher-...") that is not one "Tarvenholt Launcher.exe" of at most
64 MiB, that does not carry the signature a launcher checks (appended, over
its bytes, with its chain and a timestamp), whose build does not answer
--self-check as a launcher reads it (16384 bytes, 30 s to exit, 5 s for its
output to close; one identity line with --release-seq as its build_seq and
"signature_pinned":true), or one on a game channel, or a game release on a "launcher-" channel;
a sequence number outside 1..2^53-1; a channel seq not above the one already on
the host (or, for a pointer whose signature does not verify, the one its
signature names); a `channel` to a release whose manifest has no valid
signature; an issue time more than 300 s ahead of this machine's clock; an
expiry not after the issue time, more than 31 days after it, or already past;
a release id already published with other bytes (published again as it is, a
release keeps its created time unless --created is given and only adds the
objects the host lacks); a document on the host signed by another key; an
object on the host whose size differs from the file's; another run holding
HOST/.zav-publish.lock (a run removes that file as it ends: it is no part of
the served tree). Each file is written as a temporary sibling and renamed
into place; one flush of the host's file system puts every new object and
document on disk before the first rename, and each document's folder is
flushed after its rename, the manifest's before the pointer's; a run that
fails while copying objects removes those it added.

Only a document with a valid signature beside it is published: a run cut
short anywhere is finished by running the same command again, which also
removes the temporary files it left.

Exit status 0 on success, 2 on usage errors, 1 on any other failure.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from publishing.cli import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
