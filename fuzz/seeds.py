#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from the project's own frames:
the hex lines of the sample transcripts (examples/*.out) and a few small
files in the unit's formats. Run it again when the samples change; the
fuzzers add what they find to build/fuzz/corpus/, not here."""
import binascii, glob, hashlib, io, os, re, struct, sys, tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")


def put(target, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def transcript_frames():
    """Every frame of the sample transcripts, both directions, as bytes."""
    frames = []
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.out"))):
        for line in open(path, encoding="utf-8", errors="replace"):
            if re.fullmatch(r"\s+([0-9A-F]{2} )*[0-9A-F]{2}\s*", line):
                frames.append(bytes.fromhex(line))
    return frames


def payload(frame):
    """Data bytes of a CRC frame (after the 9-byte header) or an LRC frame."""
    if len(frame) > 12 and frame[2:6] in (b"\x0b\x01\x0e\x01", b"\x0e\x01\x0b\x01"):
        return frame[9:-3]
    if len(frame) > 5:
        return frame[4:-2]
    return b""


def main():
    frames = transcript_frames()
    if not frames:
        sys.exit("no frames found in examples/*.out")
    # Frame parser: each sample session as one stream, plus a stream cut short.
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.out"))):
        stream = b""
        for line in open(path, encoding="utf-8", errors="replace"):
            if re.fullmatch(r"\s+([0-9A-F]{2} )*[0-9A-F]{2}\s*", line):
                stream += bytes.fromhex(line)
        if stream:
            for target in ("frame", "dispatch"):
                put(target, b"\xff" + stream)  # first byte: piece size
                put(target, b"\x07" + stream[: len(stream) // 2])
    put("frame", b"\x10@@@8050@@@0000000004ABCD")
    # Card-module link: CRC frames addressed 0E 01 0B 01 as the module sends
    # them (the unit's answers of the samples have that form), a key packet,
    # a card notice 0xAF with its data.
    crc_frames = [f for f in frames if len(f) > 12 and f[2:6] == b"\x0e\x01\x0b\x01"]
    for i in range(0, min(len(crc_frames), 12), 3):
        put("mxlink", b"\xff\xff" + b"".join(crc_frames[i:i + 3]))
    put("mxlink", b"\x10\x00\xff\xfe\x12")
    if crc_frames:
        f = crc_frames[0]
        put("mxlink", b"\x40\xff" + f[:6] + b"\xaf" + f[7:] + b"\xff\xfe\x31")
    # Payload parsers: the data of every frame (unique).
    seen = set()
    for f in frames:
        p = payload(f)
        if p and p not in seen:
            seen.add(p)
            put("payloads", p)
    # Signature frames and records: the B2 frames of the samples.
    for f in frames:
        if len(f) > 4 and f[3] == 0xB2:
            put("sign", f)
    put("sign", bytes([0x00, 0x12, 0x03, 0x80, 0x00, 0xFF, 0x00, 0x05]))
    # Base64.
    for s in (b"", b"QUJD", b"QUJDRA==", b"QUJDREU=", b"AAECAwQFBgcICQ==\r\nCgsM", b"@@@="):
        put("base64", b"\x40" + s)
        put("base64_lib", b"\x40" + s)
    # Configuration files (split by 00 FF) and a skin.
    put("files", b"SOUNDVOLUME = 5\nLCDBRIGHT = 7\n\x00\xff"
        b"WINSKIN = /kvlpro/SKIN/NUVA_SKIN.TXT\nCOMMSPEED = 2\nUSBTYPE = 0\nPRODUCTNUMBER = HOST000001\n"
        b"ADPICTIME = 5\nDEVREADER = IR\n\x00\xffPRODUCTNUMBER = HOST000001\n")
    put("files", b"# skin\n10,0,0,/kvlpro/SKIN/VNQ/IDLE/BGR_UP.BMP,,0,0,480,272\n"
        b"10,1,0,/kvlpro/SKIN/VNQ/IDLE/BGR_DOWN.BMP,,0,0,480,272\n11,3,7,A.BMP,B.BMP,10,20,30,40\r\n")
    # Card reader: ATRs, a PPS exchange, a CCID answer.
    for atr in ("3B 80 80 31 FE 45 8A", "3B 6E 00 00 80 31 80 66 B0 84 12 01 6E 01 83 00 90 00",
                "3F 96 18 80 01 80 51 00 61 10 30 9F 00", "3B E9 00 00 81 31 FE 45 00 31 C1 64 08 60 32 1F 0F 9D"):
        put("cardreader", b"\x01" + bytes.fromhex(atr))
    put("cardreader", b"\x00" + bytes.fromhex("FF 10 11 FE FF 10 11 FE"))
    put("cardreader", b"\x00" + bytes.fromhex("80 02 00 00 00 00 00 00 00 00 3B 00"))
    # Downloads: a logo header and a program package.
    header = b"BM" + struct.pack("<IHHI", 54 + 480 * 272 * 3, 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, 480, 272, 1, 24, 0, 480 * 272 * 3, 2835, 2835, 0, 0)
    put("downloads", b"\x01" + header + b"\x00" * 64)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, body in (("NUVA-2900P", b"\x7fELF program"), ("SKIN/NUVA_SKIN.TXT", b"# skin\n")):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    put("downloads", b"\x00" + buf.getvalue())

    # XMODEM: one 128-byte and one 1024-byte block, EOT (CRC-16/XMODEM is
    # binascii.crc_hqx with start 0).
    b1, b2 = bytes(range(128)), b"\x1a" * 1024
    stream = (b"\x01\x01\xfe" + b1 + struct.pack(">H", binascii.crc_hqx(b1, 0)) +
              b"\x02\x02\xfd" + b2 + struct.pack(">H", binascii.crc_hqx(b2, 0)) + b"\x04")
    put("xmodem", stream)
    put("xmodem", stream[:140])
    # Terminal-management download: the start of a 5000-byte package, both
    # blocks, a version query (selector, length, data after the sub-command).
    body = bytes((i * 7) & 0xFF for i in range(5000))
    start = b"0" + b"%010d" % len(body) + hashlib.sha256(body).digest() + b"#####XR-K31T1101" + b"E104    "
    reqs = [(0, start)]
    for n, chunk in enumerate((body[:4096], body[4096:])):
        reqs.append((1, b"0" + b" " * 24 + b"%08d" % n + b"%010d" % len(chunk) + chunk +
                     b"%04X" % binascii.crc_hqx(chunk, 0)))
    reqs.append((2, b""))
    put("tms", b"".join(bytes([sel]) + struct.pack(">H", len(r)) + r for sel, r in reqs))
    put("tms", b"".join(bytes([sel]) + struct.pack(">H", len(r)) + r for sel, r in reqs[:2]))


if __name__ == "__main__":
    main()
