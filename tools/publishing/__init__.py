"""The publishing tool (tools/zav_publish.py), one module a command over the
rules and the host they share."""

