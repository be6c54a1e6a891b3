#!/usr/bin/env python3
"""Makes damaged variants of a good payload blob, for the launcher's bad-input tests.

    damage.py GOOD_BLOB OUT_BLOB MODE

Variants that change the archive keep every record of the good one (the
module first) and re-encode the stream with the zstd command.
"""
import random
import struct
import subprocess
import sys


def frame_of(blob):
    """The zstd frame, without header, padding and trailer."""
    return blob[3:frame_end(blob)]


def first_block(blob):
    """Where the frame's first block header starts: after "ZPK" and the frame header."""
    pos = 3 + 4
    descriptor = blob[pos]
    pos += 1
    single_segment = (descriptor >> 5) & 1
    if not single_segment:
        pos += 1
    pos += [0, 1, 2, 4][descriptor & 3]
    return pos + [1 if single_segment else 0, 2, 4, 8][descriptor >> 6]


def frame_end(blob):
    # The padding may not be told from zero bytes at the frame's end, so walk
    # the frame: its header, then block after block to the last.
    pos = first_block(blob)
    while True:
        header = int.from_bytes(blob[pos:pos + 3], "little")
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        pos += 3 + (1 if kind == 1 else size)
        if last:
            break
    if (blob[3 + 4] >> 2) & 1:
        pos += 4
    return pos


def records_of(stream):
    records, pos = [], 0
    while True:
        end = pos
        while stream[end:end + 2] != b"\0\0":
            end += 2
        if end == pos:
            return records
        name = stream[pos:end].decode("utf-16-le")
        size = struct.unpack_from("<Q", stream, end + 2)[0]
        start = end + 10
        records.append((name, stream[start:start + size]))
        pos = start + size


def record(name, content, size=None):
    return (name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(content) if size is None else size)
            + content)


def frame_with(stream, *options):
    return subprocess.run(["zstd", "-q", "-c", "-3", "--long=27", *options], input=stream,
                          check=True, stdout=subprocess.PIPE).stdout


def blob_around(frames):
    body = b"ZPK" + frames
    body += b"\0" * (-len(body) % 8)
    return body + struct.pack("<Q", len(body))


def blob_of(stream):
    return blob_around(frame_with(stream, "--no-check"))


def blob_of_frames(stream, frame_size):
    """Independent frames that record their sizes and checksums, as the packer cuts them."""
    return blob_around(b"".join(frame_with(stream[at:at + frame_size], f"--stream-size={len(stream[at:at + frame_size])}")
                                for at in range(0, len(stream), frame_size)))


def stored_byte_flipped(stream):
    """A frame with a checksum, one byte flipped inside a stored (raw) block."""
    blob = bytearray(blob_around(frame_with(stream)))
    pos = first_block(blob)
    while True:
        header = int.from_bytes(blob[pos:pos + 3], "little")
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        if kind == 0 and size > 1000:
            blob[pos + 3 + size // 2] ^= 0x20
            return bytes(blob)
        if last:
            raise SystemExit("no stored block to damage")
        pos += 3 + (1 if kind == 1 else size)


def reserved_block_type(blob):
    """The first block's type set to the one zstd reserves."""
    damaged = bytearray(blob)
    damaged[first_block(blob)] |= 0x06
    return bytes(damaged)


def main():
    good_path, out_path, mode = sys.argv[1:4]
    blob = open(good_path, "rb").read()
    frame = frame_of(blob)
    good_records = records_of(subprocess.run(
        ["zstd", "-q", "-d", "-c", "--long=27"], input=frame, check=True, stdout=subprocess.PIPE).stdout)
    # The application as it was (module first), then the damage.
    head = b"".join(record(name, content) for name, content in good_records)
    end = b"\0\0"
    # Bytes that do not compress, so that zstd stores them as they are.
    noise = random.Random(7).randbytes(300000)
    variants = {
        "header-first-byte": lambda: b"\0PK" + blob[3:],
        "header-second-byte": lambda: b"ZpK" + blob[3:],
        "header-third-byte": lambda: b"ZPX" + blob[3:],
        "header-lower-case": lambda: b"zpk" + blob[3:],
        "header-rotated": lambda: b"PKZ" + blob[3:],
        "frame-missing": lambda: blob[:3],
        "frame-cut-after-header": lambda: blob[:first_block(blob)],
        "frame-cut-after-block-header": lambda: blob[:first_block(blob) + 3],
        "frame-cut-in-half": lambda: blob[:3 + len(frame) // 2],
        "frame-cut-near-end": lambda: blob[:3 + len(frame) - 10],
        "reserved-block-type": lambda: reserved_block_type(blob),
        "trailer-damaged": lambda: b"ZPK" + frame + b"\xff" * 107,
        "size-past-stream": lambda: blob_of(head + record("data.bin", b"x" * 100, size=1 << 40) + end),
        "empty-name-then-garbage": lambda: blob_of(head + end + record("never.bin", b"never") + end),
        "file-where-directory-is": lambda: blob_of(head + record("x\\y.txt", b"y") + record("x", b"x") + end),
        "directory-where-file-is": lambda: blob_of(head + record("x", b"x") + record("x\\y.txt", b"y") + end),
        "deep-nesting": lambda: blob_of(head + record("\\".join(f"d{i}" for i in range(100)) + "\\f.txt", b"f")
                                        + end),
        "name-of-1023-units": lambda: blob_of(head + record("\\".join(["n" * 200] * 5) + "\\" + "f" * 18, b"f")
                                              + end),
        "stored-byte-flipped": lambda: stored_byte_flipped(head + record("noise.bin", noise) + end),
        "many-small-frames": lambda: blob_of_frames(head + record("noise.bin", noise) + end, 4099),
        "name-of-1024-units": lambda: blob_of(head + record("\\".join(["n" * 200] * 5) + "\\" + "f" * 19, b"f")
                                              + end),
    }
    assert len("\\".join(["n" * 200] * 5) + "\\" + "f" * 18) == 1023
    if (frame[4] & 3) != 0 or frame[4] >> 6:  # no dictionary, no content size
        raise SystemExit(f"unexpected frame header in {good_path}")
    open(out_path, "wb").write(variants[mode]())


if __name__ == "__main__":
    main()
