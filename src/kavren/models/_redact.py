"""Keeping provider keys out of messages."""


def redact(text, secret):
    """`text` with every occurrence of `secret` masked, so that no error text carries a key."""
    return text.replace(secret, "***") if secret else text
