#!/usr/bin/env python3
"""Reads Internet messages with Python's email package and prints what it found in each as one
JSON object on a line of its own, so that the compose tests can hold what they built against a
reader that shares no code with the builder. Usage: read_message.py FILE...

Every byte string (header values after RFC 2047 decoding, decoded part bodies) is written in
base64, so invalid UTF-8 reaches the test as it was.
"""
import base64
import email
import json
import re
import sys
from email import policy
from email.header import decode_header

ADDRESS_HEADERS = ("from", "to", "cc", "bcc")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unfold(value):
    # RFC 5322 section 2.2.3: unfolding removes each CR LF that is followed by white space.
    return re.sub(r"\r?\n(?=[ \t])", "", value)


def decoded_bytes(raw_value):
    """The header value with its encoded words decoded, as bytes in the words' own charset."""
    out = b""
    for chunk, _charset in decode_header(unfold(raw_value)):
        if isinstance(chunk, str):
            chunk = chunk.encode("utf-8", "surrogateescape")
        out += chunk
    return out


def header_list(raw_part, parsed_part):
    headers = []
    for (name, raw_value), (_, parsed) in zip(raw_part.items(), parsed_part.items()):
        entry = {
            "name": name,
            "raw": unfold(raw_value),
            "decoded": b64(decoded_bytes(raw_value)),
            "defects": sorted(type(d).__name__ for d in getattr(parsed, "defects", ())),
        }
        if name.lower() in ADDRESS_HEADERS:
            entry["addresses"] = [[a.display_name, a.addr_spec] for a in parsed.addresses]
        headers.append(entry)
    return headers


def part_record(raw_part, parsed_part):
    payload = raw_part.get_payload(decode=True)
    return {
        "headers": header_list(raw_part, parsed_part),
        "content_type": parsed_part.get_content_type(),
        "charset": parsed_part.get_content_charset(),
        "transfer_encoding": parsed_part.get("content-transfer-encoding", ""),
        "body": b64(payload if payload is not None else b""),
        "defects": sorted(type(d).__name__ for d in parsed_part.defects),
    }


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    # compat32 keeps header values as written; the default policy parses them (addresses,
    # defects). Both read the same bytes.
    raw = email.message_from_bytes(data, policy=policy.compat32)
    parsed = email.message_from_bytes(data, policy=policy.default)
    result = {
        "headers": header_list(raw, parsed),
        "content_type": parsed.get_content_type(),
        "boundary": parsed.get_boundary(),
        "defects": sorted(type(d).__name__ for d in parsed.defects),
        "parts": [],
    }
    if parsed.is_multipart():
        raw_parts, parsed_parts = raw.get_payload(), parsed.get_payload()
        result["preamble"] = parsed.preamble or ""
        result["epilogue"] = parsed.epilogue or ""
        for r, p in zip(raw_parts, parsed_parts):
            if p.is_multipart():
                result["defects"].append("NestedMultipart")
            result["parts"].append(part_record(r, p))
    else:
        part = part_record(raw, parsed)
        part["headers"] = []
        result["parts"].append(part)
    return result


def main():
    for path in sys.argv[1:]:
        json.dump(read(path), sys.stdout, sort_keys=True)
        sys.stdout.write("\n")


if __name__ == "__main__":
    main()
