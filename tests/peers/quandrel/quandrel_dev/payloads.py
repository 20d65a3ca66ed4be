"""Large, exact-size and malformed event lines."""

from .wire import encode

# Invalid UTF-8 sequences: stray continuation bytes, a lone lead byte, an overlong "/", a surrogate
# half and a truncated four-byte sequence. None of them is a JSON control character.
INVALID_UTF8 = b"\xff\xfe\xc3\x28\xa0\xa1\xe2\x28\xa1\xc0\xaf\xed\xa0\x80\xf0\x9f\x98"
BINARY = "@@QUANDREL_DEV_BINARY@@"


def text_of_size(size):
    """Readable log-like text of exactly `size` bytes (ASCII)."""
    chunks, total, i = [], 0, 0
    while total < size:
        line = f"line {i:08d}: the quick brown fox jumps over the lazy dog\n"
        chunks.append(line)
        total += len(line)
        i += 1
    return "".join(chunks)[:size]


def exact_line(event, key, size):
    """`event` encoded with `event[key]` padded so that the line is exactly `size` bytes."""
    probe = dict(event)
    probe[key] = ""
    base = len(encode(probe))
    if size < base:
        raise ValueError(f"a line of {size} bytes cannot hold the event (needs {base})")
    probe[key] = "x" * (size - base)
    line = encode(probe)
    assert len(line) == size
    return line


def binary_line(event):
    """`event` encoded with every BINARY marker inside its strings replaced by raw invalid UTF-8."""
    return encode(event).replace(BINARY.encode(), INVALID_UTF8)
