#!/usr/bin/env python3
"""Credit-card reads on the terminal in host mode, played as a POS would.

Brings the unit up under `nuva-run up` (with nuva-mx as the card module),
injects a DUKPT key through the POS commands when the unit has none
(`nuva-pos rki`), then runs a chip, a stripe, a contactless and a keyed-in
read (the digits typed by touch injection), a chip fallback followed by the
stripe read it turns into, and a read cancelled from the POS. Every answer
is printed field by field; the protected card-data block is decrypted on
the POS side with `nuva-keyhost decrypt`, which shows the track that was
protected and the key serial number advancing. A screenshot of every screen
on the way goes into a folder named at the end.

Exit status 0 when every answer was what the read should give, 1 otherwise.

  scripts/credit_demo.py [--bin DIR] [--root DIR] [--shots DIR] [--running] [--board]

--running: the unit is already up on ROOT (it is left up afterwards).
--board: the unit is the armhf program on the emulated ARM board
(`nuva-run up --board`); the time to its first POS answer and the figures it
measures in itself (`nuva-run stats`) are printed too.
Every tool is started with an argument vector; nothing goes through a shell.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

BDK = "0123456789ABCDEFFEDCBA9876543210"
KSN = "FFFF9876543210E00000"
WHEN = "20180125103045"

# Touch points of the skin: the cancel button of the message screen (which
# asks for key-in during a read), the number keypad's digits and Enter.
CANCEL = (240, 240)
DIGITS = {"1": (70, 124), "2": (174, 124), "3": (278, 124), "4": (70, 166), "5": (174, 166),
          "6": (278, 166), "7": (70, 208), "8": (174, 208), "9": (278, 208), "0": (174, 250)}
ENTER = (400, 229)

RESULTS = {0x00: "ok", 0xE0: "error", 0xDA: "cancelled", 0xF2: "failed (F2)", 0xF3: "failed (F3)",
           0xFF: "failed (FF)"}
CODES = {0x000B0000: "no error / cancelled", 0x000B8003: "IC or stripe credit processing error",
         0x000B8007: "chip fallback occurred", 0x000B8011: "contactless credit processing error"}


def unit_window(root):
    """The name of the current window of the unit running in root (its
    control socket), or "" when it does not answer."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.settimeout(10)
            c.connect(os.path.join(root, "run", "ui.sock"))
            c.sendall(b"window\n")
            answer = b""
            while True:
                part = c.recv(512)
                if not part:
                    break
                answer += part
    except OSError:
        return ""
    answer = answer.decode(errors="replace").strip()
    return answer[3:] if answer.startswith("ok ") else answer


class Demo:
    def __init__(self, args):
        self.bin = args.bin
        self.root = args.root
        self.shots = args.shots
        self.failures = []
        # The emulated board draws on an emulated CPU: its screens take
        # longer to settle before a shot or the next tap.
        self.pace = 3.0 if args.board else 1.0
        self.board = args.board
        self.seen = b""  # the board's screen before the last request or tap
        self.ksns = []
        self.shot_count = 0

    # ---- tools -----------------------------------------------------------------
    def tool(self, name, *argv, stdin=None, timeout=60):
        return subprocess.run([os.path.join(self.bin, name), *argv], input=stdin, capture_output=True,
                              timeout=timeout)

    def mx(self, *settings):
        for s in settings:
            r = self.tool("nuva-run", "mx", "--root", self.root, *s.split(" "))
            if r.returncode != 0:
                self.fail("module setting %r refused: %s" % (s, r.stderr.decode(errors="replace")))

    def pos_process(self, lines, timeout_ms=90000):
        argv = [os.path.join(self.bin, "nuva-pos"), "--root", self.root, "--json", "--timeout", str(timeout_ms)]
        for l in lines:
            argv += ["-e", l]
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    @staticmethod
    def answer_of(proc, code, on_answer=None):
        """The data of the unit's answer with this code; on_answer() runs the moment it arrives."""
        found = None
        deadline = time.monotonic() + 180
        for line in proc.stdout:
            try:
                item = json.loads(line.decode(errors="replace"))
            except ValueError:
                continue
            if found is None and item.get("dir") == "<-" and item.get("kind") == "crc" and item.get("code") == code:
                found = bytes.fromhex(item["data"])
                if on_answer:
                    on_answer()
            if time.monotonic() > deadline:
                break
        proc.communicate(timeout=30)
        return found

    def shot(self, name):
        self.shot_count += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_count, name))
        r = self.tool("nuva-run", "shot", "--root", self.root, path)
        if r.returncode != 0:
            self.fail("no screenshot %s" % name)
            return None
        with open(path, "rb") as f:
            return f.read()

    def shot_after_change(self, name, before, timeout=10.0):
        """Waits until the screen differs from the picture `before`, then keeps it as NAME."""
        end = time.monotonic() + timeout * self.pace
        while time.monotonic() < end:
            now = self.screen()
            if now and now != before:
                break
            time.sleep(0.05)
        else:
            self.fail("the screen did not change for %s" % name)
        return self.shot(name)

    def window(self):
        """The name of the unit's current window (its control socket), or ""."""
        return unit_window(self.root)

    def screen(self):
        """The screen as PNG bytes (b"" when there is none)."""
        path = os.path.join(self.shots, "current.png")
        r = self.tool("nuva-run", "shot", "--root", self.root, path)
        return open(path, "rb").read() if r.returncode == 0 else b""

    def mark(self):
        """On the board, remembers the screen before a request or a tap: the
        program there has no control socket to name its window, so a new
        window is seen as a changed screen."""
        if self.board:
            self.seen = self.screen()

    def wait_window(self, name, present=True, limit_s=60):
        """Waits until the current window is (or, present=False, is no longer) name.
        On the board: until the screen differs from the marked one and then
        holds still (drawing finished)."""
        deadline = time.time() + limit_s * self.pace
        if self.board:
            if not present:
                return True
            last = None
            while time.time() < deadline:
                now = self.screen()
                if now and now != self.seen and now == last:
                    return True
                last = now
                time.sleep(0.5)
            self.fail("no new screen for %s" % name)
            return False
        while time.time() < deadline:
            if (self.window() == name) == present:
                return True
            time.sleep(0.05)
        self.fail("the window %s %s" % (name, "did not come" if present else "did not go"))
        return False

    def idle(self):
        """Waits until the unit is back on its idle screen and takes the next
        command: a link test is answered only once a read is over (card-release
        loop included)."""
        p = self.pos_process(["crc 40", "expect crc 40 00"])
        p.communicate(timeout=180)
        if p.returncode != 0:
            self.fail("the unit does not answer a link test after the read")

    def tap(self, xy):
        self.mark()
        x, y = str(xy[0]), str(xy[1])
        self.tool("nuva-run", "touch", "--root", self.root, "press", x, y)
        self.pause(0.06)
        self.tool("nuva-run", "touch", "--root", self.root, "release", x, y)
        self.pause(0.12)

    def pause(self, seconds):
        time.sleep(seconds * self.pace)

    def fail(self, what):
        self.failures.append(what)
        print("   !! " + what)

    def report(self, success):
        """Prints the failures (or success) and returns the exit status."""
        if self.failures:
            print("== NOT as expected (%d):" % len(self.failures))
            for f in self.failures:
                print("   " + f)
            return 1
        print("== " + success)
        return 0

    def expect(self, cond, what):
        if not cond:
            self.fail(what)

    # ---- the unit --------------------------------------------------------------
    def link_up(self, limit_s=240):
        deadline = time.time() + limit_s
        while time.time() < deadline:
            p = self.pos_process(["crc 40", "expect crc 40 00"], 1000)
            p.communicate(timeout=60)
            if p.returncode == 0:
                return True
            time.sleep(0.5)
        return False

    def ensure_key(self):
        p = self.pos_process(["crc E1 11"])
        a = self.answer_of(p, "E1")
        index = a[8:10].decode(errors="replace") if a and len(a) >= 10 else "??"
        print("key index of the unit: %s" % index)
        if index != "00":
            print("   a key is installed (the demo decrypts with the demo BDK; a key from elsewhere will not decrypt)")
            return
        print("no key yet: remote key injection through the POS (nuva-pos rki, BDK %s, KSN %s)" % (BDK, KSN))
        # The new key restarts the unit; the board boots a whole kernel again.
        wait = ["--boot-wait", "300000"] if self.pace > 1 else []
        r = self.tool("nuva-pos", "--root", self.root, "rki", "--bdk", BDK, "--ksn", KSN, *wait,
                      timeout=360 if wait else 300)
        print("   " + r.stdout.decode(errors="replace").strip().splitlines()[-1] if r.stdout else "")
        if r.returncode != 0:
            self.fail("key injection failed: " + r.stderr.decode(errors="replace"))
        elif not self.link_up():
            self.fail("the unit did not come back after the key injection")

    # ---- requests and answers ----------------------------------------------------
    @staticmethod
    def request(sub, kind="F", typ="  ", ext=""):
        line = 'crc %s %02X 4D "12345678" "%s" "%s" "0000050000" "%s" "REFB000001"' % (
            "E1" if sub == 0x21 else "E3", sub, typ, kind, WHEN)
        if sub != 0x21:
            line += " %04X" % (len(ext) // 2) + (" " + ext if ext else "")
        return line

    def decrypt(self, block):
        r = self.tool("nuva-keyhost", "decrypt", "--bdk", BDK, "-", stdin=block)
        fields = {}
        for l in r.stdout.decode(errors="replace").splitlines():
            if "=" in l:
                k, v = l.split("=", 1)
                fields[k.strip()] = v.strip()
        if r.returncode != 0:
            self.fail("the protected block does not decrypt: " + r.stderr.decode(errors="replace"))
        return fields

    @staticmethod
    def identity(b):
        if len(b) < 40:
            return "?"
        # The model field is the terminal model's fixed identifier, "#####"
        # included (terminal-management downloads are checked against it).
        return "model %s (the model's fixed identifier), version %s, serial %r, counter %d%s" % (
            b[4:16].decode(errors="replace"), b[18:22].decode(errors="replace"),
            b[24:34].decode(errors="replace"), int.from_bytes(b[36:40], "big"),
            ", " + b[40:42].decode(errors="replace") if len(b) >= 42 else "")

    @staticmethod
    def hex_and_text(b):
        text = "".join(chr(c) if 0x20 <= c < 0x7F else "." for c in b)
        return "%s (\"%s\")" % (b.hex(" ").upper(), text)

    def show_block(self, block, track, source):
        print("   protected card-data block (%d bytes): %s" % (len(block), block[:60].decode(errors="replace") + "..."))
        f = self.decrypt(block)
        for k in ("track", "masked", "ksn", "key_index", "source", "clear"):
            if k in f:
                print("      %-9s %s" % (k, f[k]))
        self.expect(f.get("track") == track, "decrypted track %r, expected %r" % (f.get("track"), track))
        self.expect(f.get("source", "").startswith(source), "card source %r, expected %s" % (f.get("source"), source))
        ksn = f.get("ksn", "")
        if self.ksns:
            self.expect(ksn > self.ksns[-1], "the key serial number did not advance")
        self.ksns.append(ksn)

    def show_txdata(self, tx):
        if len(tx) == 336:
            t = tx.decode(errors="replace")
            if t.strip() == "":
                print("   transaction data: 336 spaces (stripe)")
            elif t[46:58].strip() == "":
                # The Julian date, time and check digits mark a read after a
                # chip fallback; a keyed-in read is none, so they stay blank.
                print("   transaction data: non-chip block: amount %s; Julian date, time and check digits blank "
                      "(they are filled only after a chip fallback; a keyed-in read is none)" % t[20:30])
            else:
                print("   transaction data: non-chip block: amount %s, Julian date %r, check digit %r, time %r, "
                      "check digit %r, fallback indicator %r, %r" % (t[20:30], t[46:50], t[50], t[51:57], t[57],
                                                                      t[79], t[300:304]))
        else:
            print("   transaction data: chip data (%d bytes) %s" % (len(tx), tx.hex().upper()))

    def show_answer(self, a, track=None, source=None):
        if a is None:
            self.fail("no answer from the unit")
            return None
        sub = a[0]
        if len(a) in (428, 433) and a[1] != 0:
            code = int.from_bytes(a[2:6], "big")
            print("   error reply: sub-command %02X, result %02X (%s), code %08X (%s)" % (
                sub, a[1], RESULTS.get(a[1], "?"), code, CODES.get(code, "?")))
            print("   transaction reference: " + self.hex_and_text(a[10:34]))
            print("   identity: " + self.identity(a[-42:]))
            return ("error", a[1], code)
        if sub == 0x21:
            n = int.from_bytes(a[2:4], "big")
            block = a[4:4 + n]
            m = int.from_bytes(a[4 + n:6 + n], "big")
            tx = a[6 + n:6 + n + m]
            ident = a[8 + n + m:]
        else:
            n = int.from_bytes(a[4:6], "big")
            block = a[6:6 + n]
            m = int.from_bytes(a[6 + n:8 + n], "big")
            tx = a[8 + n:8 + n + m]
            b = int.from_bytes(a[20 + n + m:22 + n + m], "big")
            ident = a[-42:]
            print("   long answer %02X: total %d, barcode length %d%s" % (
                sub, int.from_bytes(a[2:4], "big"), b,
                ", events A=%s B=%s" % (chr(a[-46]), chr(a[-44])) if sub == 0x13 else ""))
        print("   answer: sub-command %02X, result %02X, block %d bytes, transaction data %d bytes" % (sub, a[1], n, m))
        if track:
            self.show_block(block, track, source)
        self.show_txdata(tx)
        print("   identity: " + self.identity(ident))
        return ("ok", block, tx)

    def read(self, title, sub, module, track, source, shots=("first", "processing"), kind="F"):
        """One read; each screenshot is taken at its moment: the first screen
        when the screen leaves idle, the processing screen when it changes
        again (the module's 0xA1), the last one as the answer arrives (the
        card-release loop keeps that screen up meanwhile)."""
        print("\n== %s" % title)
        self.mx(*module)
        idle = self.screen()
        p = self.pos_process([self.request(sub, kind), "expect crc %s *" % ("E1" if sub == 0x21 else "E3")])
        first = self.shot_after_change(shots[0], idle)
        if len(shots) > 1:
            self.shot_after_change(shots[1], first)
        done = title.split(",")[0].replace(" ", "-") + "-done"
        a = self.answer_of(p, "E1" if sub == 0x21 else "E3", lambda: self.shot(done))
        r = self.show_answer(a, track, source)
        self.expect(r is not None and r[0] == "ok", "%s: not answered with card data" % title)
        self.idle()  # the card-release loop (the card stays in a moment)
        return r

    # ---- the reads ---------------------------------------------------------------
    def run(self):
        os.makedirs(self.shots, exist_ok=True)
        self.ensure_key()
        # The module takes 4 s: its "card being processed" frame after 2 s,
        # the card data after 4 s; the card stays in for three release polls.
        slow = ["set delay 4000", "set progress 1", "set release 3", "set result ok", "set events none"]
        self.read("chip read, 0xE1 0x21", 0x21, slow + ["set card chip", "set track2 4111111111111111=2512101",
                                                        "set chip 9F02060000000500009F2701809F100706010A03A00000"],
                  "4111111111111111=2512101", "C", ("chip-first-screen", "chip-processing"))
        self.read("stripe read, 0xE3 0x11", 0x11, slow + ["set card stripe", "set track2 5413330089010434=2512201"],
                  "5413330089010434=2512201", "S", ("stripe-first-screen", "stripe-processing"))
        self.read("contactless read, 0xE3 0x13", 0x13, slow + ["set card rf", "set track2 4000001234567899=2612101",
                                                               "set chip 9F2701809F3602001A", "set events E8"],
                  "4000001234567899=2612101", "R", ("contactless-first-screen", "contactless-processing"))
        self.keyed_in()
        self.fallback()
        self.cancel()

    def keyed_in(self):
        print("\n== keyed-in read, 0xE1 0x21: the customer presses the cancel button, keys in number and expiry")
        self.mx("set card none", "set release 0")
        self.mark()
        p = self.pos_process([self.request(0x21), "expect crc E1 *"], 180000)
        self.wait_window("MSG_Window")
        self.shot("keyin-first-screen")
        self.tap(CANCEL)
        self.wait_window("NUM_Window")
        self.shot("keyin-card-number-empty")
        for d in "4111111111111111":
            self.tap(DIGITS[d])
        self.shot("keyin-card-number")
        self.tap(ENTER)
        self.wait_window("NUM_Window", present=False)
        self.wait_window("NUM_Window")
        self.shot("keyin-expiry-empty")
        for d in "2512":
            self.tap(DIGITS[d])
        self.shot("keyin-expiry")
        self.tap(ENTER)
        self.pause(0.3)
        self.shot("keyin-processing")
        r = self.show_answer(self.answer_of(p, "E1"), "4111111111111111=2512", "K")
        self.expect(r is not None and r[0] == "ok", "keyed-in read not answered with card data")
        self.idle()

    def fallback(self):
        print("\n== chip fallback, then the next read (0xE1 0x21) answered as a stripe read")
        self.mx("set card chip", "set result fallback", "set fallback-code 12", "set progress 0", "set delay 800",
                "set release 2")
        self.mark()
        p = self.pos_process([self.request(0x21), "expect crc E1 *"])
        self.wait_window("MSG_Window")
        self.shot("fallback-first-screen")
        a = self.answer_of(p, "E1")
        self.shot("fallback-reported")
        r = self.show_answer(a)
        self.expect(r is not None and r[0] == "error" and r[2] == 0x000B8007, "fallback not reported as 000B8007")
        self.idle()
        self.mx("set card stripe", "set result ok", "set track2 5413330089010434=2512201", "set delay 200")
        p = self.pos_process([self.request(0x21), "expect crc E1 *"])
        a = self.answer_of(p, "E1")
        r = self.show_answer(a, "5413330089010434=2512201", "S")
        ok = r is not None and r[0] == "ok" and len(r[2]) == 336 and r[2][46:50] == b"8025"
        self.expect(ok, "the read after the fallback has no non-chip block with Julian date 8025")
        self.idle()

    def cancel(self):
        print("\n== a read cancelled from the POS (POS data during the wait)")
        self.mx("set card none", "set release 0")
        self.mark()
        p = self.pos_process([self.request(0x21), "wait 1500", "crc 40", "expect crc E1 *"])
        self.wait_window("MSG_Window")
        self.shot("cancel-waiting-for-card")
        a = self.answer_of(p, "E1")
        r = self.show_answer(a)
        self.expect(r is not None and r[0] == "error" and r[1] == 0xDA, "the cancel was not answered with result DA")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "bin"))
    ap.add_argument("--root", default=None)
    ap.add_argument("--shots", default=None)
    ap.add_argument("--running", action="store_true")
    ap.add_argument("--board", action="store_true",
                    help="the unit on the emulated ARM board (nuva-run up --board; scripts/board/make-board.sh first)")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    build = os.path.dirname(args.bin)
    if args.root is None:
        args.root = os.path.join(build, "demo-root")
    args.root = os.path.abspath(args.root)
    if args.shots is None:
        args.shots = os.path.join(build, "demo-screens", time.strftime("%Y%m%d-%H%M%S"))
    demo = Demo(args)

    env = dict(os.environ)
    up = None
    if not args.running:
        env.setdefault("SDL_VIDEODRIVER", "dummy")
        env.setdefault("SDL_AUDIODRIVER", "dummy")
        env.pop("NUVA_ROOT", None)
        subprocess.run([os.path.join(args.bin, "nuva-run"), "prepare", "--root", args.root], check=True,
                       capture_output=True)
        log = open(os.path.join(args.root, "demo-up.log"), "w")
        up = subprocess.Popen([os.path.join(args.bin, "nuva-run"), "up", "--root", args.root] +
                              (["--board"] if args.board else []), stdout=log, stderr=subprocess.STDOUT, env=env)
    started = time.time()
    try:
        if not demo.link_up():
            print("the unit does not answer on its POS line (log: %s)" % os.path.join(args.root, "demo-up.log"))
            if args.board:
                print("the board's console: %s" % os.path.join(args.root, "run", "board-console.log"))
            return 1
        if args.board and up is not None:
            print("== the board answered its first POS link test %.1f s after the start" % (time.time() - started))
        demo.run()
        if args.board:
            r = demo.tool("nuva-run", "stats", "--root", args.root, timeout=90)
            print("== measured in the board: " + (r.stdout.decode(errors="replace").strip() or "(no figures)"))
    finally:
        if up is not None:
            subprocess.run([os.path.join(args.bin, "nuva-run"), "down", "--root", args.root], capture_output=True)
            try:
                up.wait(timeout=90 if args.board else 20)
            except subprocess.TimeoutExpired:
                up.kill()
    print("\n== screenshots of every screen on the way: %s" % args.shots)
    print("== key serial numbers, one per protected block: %s" % ", ".join(demo.ksns))
    return demo.report("every read answered as expected")


if __name__ == "__main__":
    sys.exit(main())
