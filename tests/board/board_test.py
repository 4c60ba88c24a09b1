#!/usr/bin/env python3
"""The unit on the emulated ARM board, end to end: the armhf program in
device mode (frame buffer, tslib on the virtio tablet, the PL011 POS line,
the virtio module line, the PL031 clock, the USB stick) driven from the
host as a POS, a card module and a finger.

Boots a fresh board (`nuva-run up --board`), then: link test, remote key
injection (the board restarts and keeps the key in its /kvlpro), a chip
read, a keyed-in read typed by touch, a signature drawn as a touch stroke,
the logo download from the USB stick image, the board's own figures, and a
clean stop. Every wait is for an event (an answer, a changed screen, a
console line) with generous limits.

  tests/board/board_test.py --bin BUILD/bin --root DIR [--shots DIR]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import credit_demo  # noqa: E402

# The sample logo on the board's stick (scripts/board/make-board.sh).
LOGO_RGB = (200, 30, 160)


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color in (2, 6), "8-bit RGB(A) only"
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


class Board(credit_demo.Demo):
    def __init__(self, args):
        args.board = True
        super().__init__(args)
        self.console = os.path.join(self.root, "run", "board-console.log")

    def console_text(self):
        try:
            return open(self.console, encoding="utf-8", errors="replace").read()
        except OSError:
            return ""

    def wait_console(self, text, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.console_text():
                return True
            time.sleep(0.5)
        return False

    def wait_screen_change(self, before, seconds=30):
        """Waits until the screen differs from `before` and then holds still
        for a moment (drawing finished); returns the PNG bytes."""
        end = time.time() + seconds
        last = None
        while time.time() < end:
            now = self.screen()
            if now and now != before and now == last:
                return now
            last = now
            time.sleep(0.7)
        return last or b""

    def tap_item(self, screen, item):
        skin = os.path.join(self.root, "kvlpro", "SKIN", "NUVA_SKIN.TXT")
        for line in open(skin, encoding="utf-8", errors="replace"):
            f = line.strip().split(",")
            if len(f) >= 9 and not line.startswith("#") and f[0] == str(screen) and f[1] == str(item):
                x, y, w, h = (int(v) for v in f[5:9])
                before = self.screen()
                self.tap((x + w // 2, y + h // 2))
                return before
        self.fail("no item %d,%d in the skin" % (screen, item))
        return b""

    def step(self, screen, item, what):
        before = self.tap_item(screen, item)
        if not self.wait_screen_change(before):
            self.fail("no screen after " + what)

    # ---- the checks -----------------------------------------------------------
    def signature(self):
        print("\n== signature drawn as a touch stroke (0xA1, key frames 0xB1, signature frame 0xB2)")
        lines = ["timeout 30000", 'lrc A1 "1" "B" "00001234" "서명해 주세요" 1C "10,000원" 03', "wait 4000",
                 "touch press 150 150", "touch move 200 160", "touch move 250 140", "touch move 300 170",
                 "touch release 300 170", "wait 2000", "touch press 437 90", "touch release 437 90", "wait 4000",
                 "lrc A2", 'expect lrc B2 "GSPK3117" *']
        argv = ["--root", self.root, "--timeout", "30000"]
        for l in lines:
            argv += ["-e", l]
        r = self.tool("nuva-pos", *argv, timeout=120)
        out = r.stdout.decode(errors="replace")
        self.expect(r.returncode == 0, "the signature frame B2 did not come (nuva-pos: %s)" % out[-600:])
        self.expect(" B1 " in out or "B1" in out, "no key frame B1 while signing")
        self.shot("signature-after")

    def logo(self):
        print("\n== logo download from the USB stick (/dev/sda1 on /mnt/udisk)")
        self.step(10, 150, "the settings button")
        self.step(510, 140, "the service button")
        for c in "481526":
            self.tap_item(210, 319 if c == "0" else 310 + int(c) - 1)
        self.step(210, 320, "the service code")
        self.shot("logo-settings")
        self.step(550, 711, "the upgrade button")
        before = self.screen()
        self.tap((345, 185))  # the logo picture button
        # The search draws dots while it looks, then the picture's information.
        found = self.wait_screen_change(before, 40)
        time.sleep(3 * self.pace)
        self.shot("logo-found")
        before = self.screen()
        self.tap((135, 185))  # download
        if not self.wait_screen_change(before, 40):
            self.fail("nothing happened on the download button")
        time.sleep(2 * self.pace)
        self.shot("logo-copied")
        before = self.screen()
        self.tap((135, 185))  # confirm
        self.wait_screen_change(before, 30)
        self.step(550, 911, "the back button")
        time.sleep(2 * self.pace)
        self.shot("logo-idle")
        w, h, rows = png_pixels(os.path.join(self.shots, "current.png"))
        px = rows[100][240]
        near = all(abs(a - b) <= 8 for a, b in zip(px, LOGO_RGB))
        self.expect(found and near, "the idle screen does not show the stick's logo at (240, 100): %s" % (px,))

    def stop(self):
        print("\n== clean stop (the program's stop sequence, then power off)")
        r = self.tool("nuva-run", "down", "--root", self.root, timeout=120)
        self.expect(r.returncode == 0, "nuva-run down failed: %s" % r.stderr.decode(errors="replace"))
        text = self.console_text()
        self.expect("start.sh: the program ended with status 0" in text, "the program did not end with status 0")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--shots", default=None)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.root = os.path.abspath(args.root)
    args.running = False
    if args.shots is None:
        args.shots = os.path.join(os.path.dirname(args.bin), "screens", "board")
    shutil.rmtree(args.root, ignore_errors=True)
    os.makedirs(args.shots, exist_ok=True)
    b = Board(args)
    subprocess.run([os.path.join(args.bin, "nuva-run"), "prepare", "--root", args.root], check=True,
                   capture_output=True)
    # The idle screen shows the logo picture (LOGOTYPE 1), which the stick's replaces.
    cfg = os.path.join(args.root, "kvlpro", "CONFIG.TXT")
    text = open(cfg, encoding="utf-8", errors="replace").read().replace("LOGOTYPE = 0", "LOGOTYPE = 1")
    open(cfg, "w", encoding="utf-8").write(text)
    log = open(os.path.join(args.root, "up.log"), "w")
    started = time.time()
    up = subprocess.Popen([os.path.join(args.bin, "nuva-run"), "up", "--board", "--root", args.root], stdout=log,
                          stderr=subprocess.STDOUT)
    try:
        print("== boot and link test 0x40")
        if not b.link_up():
            print("the board does not answer on its POS line; console: %s" % b.console)
            return 1
        print("   first POS answer %.1f s after the start" % (time.time() - started))
        text = b.console_text()
        b.expect("Linux version" in text, "no kernel banner on the console")
        b.expect("board: ready" in text, "the board's init did not finish")
        b.ensure_key()
        # The new key restarts the unit ("reboot -f"): the board boots again
        # and keeps the key in its /kvlpro.
        b.expect(b.console_text().count("board: ready") >= 2, "the key injection did not restart the board")
        slow = ["set delay 1500", "set progress 1", "set release 2", "set result ok", "set events none"]
        b.read("chip read, 0xE1 0x21", 0x21, slow + ["set card chip", "set track2 4111111111111111=2512101",
                                                     "set chip 9F02060000000500009F2701809F100706010A03A00000"],
               "4111111111111111=2512101", "C", ("chip-first-screen", "chip-processing"))
        b.keyed_in()
        b.signature()
        b.logo()
        r = b.tool("nuva-run", "stats", "--root", args.root, timeout=90)
        print("== measured in the board: " + (r.stdout.decode(errors="replace").strip() or "(no figures)"))
        b.expect(r.returncode == 0, "no figures from the board")
        b.stop()
    finally:
        subprocess.run([os.path.join(args.bin, "nuva-run"), "down", "--root", args.root], capture_output=True)
        try:
            up.wait(timeout=120)
        except subprocess.TimeoutExpired:
            up.kill()
    print("\n== screenshots: %s" % args.shots)
    return b.report("the board did everything as expected")


if __name__ == "__main__":
    sys.exit(main())
