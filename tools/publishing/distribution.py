"""distribution: the distribution.json of a launcher package."""

import json
import os

from .errors import PublishError
from .host import write_file
from .leaks import needles_of
from .limits import LAUNCHER_PREFIX, MAX_DISTRIBUTION_BYTES
from .rules import is_channel_name, path_fault, quoted
from .signing import Verifier
from .sources import check_package_holds_no_secret, secrets_of
from .urls import base_url_fault, website_url_fault, with_final_slash


def distribution_base_url(text: str) -> str:
    """The release host's URL as a launcher takes it, with its final "/"."""
    url = with_final_slash(text)
    fault = base_url_fault(url)
    if fault:
        raise PublishError(f"--base-url {quoted(text)}: {fault}; a launcher takes an https:// "
                           "URL with a host and no credentials, query or fragment")
    return url


def write_distribution(a) -> dict:
    """PACKAGE/distribution.json naming the host, the channel and --key's public
    key, checked by the rules a launcher reads it with."""
    base_url = distribution_base_url(a.base_url)
    launcher_channel = LAUNCHER_PREFIX + a.channel
    if not is_channel_name(a.channel) or not is_channel_name(launcher_channel):
        raise PublishError(f"channel {quoted(a.channel)}: the launcher follows "
                           f"{quoted(launcher_channel)} for its own updates, which must match "
                           "^[a-z][a-z0-9-]{0,15}$; choose a channel of at most 7 of a-z 0-9 -, "
                           "starting with a letter")
    if path_fault(a.channel):
        raise PublishError(f"channel {quoted(a.channel)}: {path_fault(a.channel)}; a launcher "
                           "refuses a distribution with that channel, choose another")
    fault = website_url_fault(a.website_url) if a.website_url is not None else None
    if fault:
        raise PublishError(f"--website-url {quoted(a.website_url)}: {fault}; a launcher takes a "
                           "website's origin only, https://host[:port]/ with nothing after")
    Verifier(a.key)  # a public key a launcher parses
    with open(os.path.join(a.key, "minisign.pub"), encoding="utf-8") as f:
        public_key = f.read()
    record = {"base_url": base_url, "channel": a.channel, "public_key": public_key,
              "client_args": a.client_args.split()}
    if a.website_url is not None:
        record["website_url"] = a.website_url
    data = (json.dumps(record, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    if len(data) > MAX_DISTRIBUTION_BYTES:
        raise PublishError(f"distribution.json would be {len(data)} bytes; a launcher reads at "
                           f"most {MAX_DISTRIBUTION_BYTES}, pass fewer --client-args")
    check_package_holds_no_secret(a.package, secrets_of(a.key, a.password_file),
                                  needles_of(a.key, a.password_file))
    path = os.path.join(a.package, "distribution.json")
    write_file(path, data)
    return {"distribution": path, "channel": a.channel, "launcher_channel": launcher_channel,
            "base_url": base_url}
