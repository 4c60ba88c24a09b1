#!/usr/bin/env python3
"""Power loss at random moments of a working unit.

A keyed unit runs under `nuva-run up` (with nuva-mx as the card module); a
POS (nuva-pos) sends credit reads 0xE3 0x11 one after the other while this
driver kills the program with SIGKILL at a random moment: during the reads,
and now and then while the unit is still starting. After every restart:

  - the key-file integrity check 0xE1 0x51 answers "Y",
  - then no plain key file is left in /kvlpro/ORva (the key-encryption key
    or a key file whose encrypted pair exists),
  - the reads are answered with protected card data (the key files open),
  - every fourth restart, the key download status 0xE1 0x11 and a read
    sent the moment the link first answers (the unit may still be starting)
    carry the injected key index, and 0xE1 0x11 reports it after the read,
    and the unit's screen is the idle screen once that read is answered
    (not the start-up picture),
  - the key serial number of every answer, read by decrypting the block
    with the key host (`nuva-keyhost decrypt`), is greater than every one
    answered before: no key is ever used twice.

  scripts/crash_test.py [--kills N] [--seed S] [--bin DIR] [--root DIR]

Prints one line per kill and the totals; exit status 0 when every check
held. The test command runs a few kills; the full run is --kills 300.
Every tool is started with an argument vector; nothing goes through a shell.
"""
import argparse
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from credit_demo import unit_window  # noqa: E402

BDK = "0123456789ABCDEFFEDCBA9876543210"
KSN = "FFFF9876543210E00000"
WHEN = "20261215120000"
READ = 'crc E3 11 "0" "REFA0001" "00" "F" "0000010000" "%s" "REFB000001" 00 00' % WHEN
INDEX = b"01"  # the key index nuva-pos rki injects
READ_DATA = b"\x11" + b"0REFA000100F0000010000" + WHEN.encode() + b"REFB000001\x00\x00"


def crc16(data):
    """CRC-16/UMTS of the POS link (polynomial 0x8005, initial value 0)."""
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c


def crc_frame(fid, code, data=b""):
    body = bytes([fid, 0x0B, 0x01, 0x0E, 0x01, code]) + len(data).to_bytes(2, "big") + data
    return b"\x02" + body + crc16(body).to_bytes(2, "big") + b"\x03"


def take_frames(buf):
    """Whole CRC frames of the unit at the front of buf: ([(code, data)], rest)."""
    frames = []
    while True:
        start = buf.find(b"\x02")
        if start < 0:
            return frames, b""
        buf = buf[start:]
        if len(buf) < 9:
            return frames, buf
        n = int.from_bytes(buf[7:9], "big")
        if len(buf) < 12 + n:
            return frames, buf
        if buf[11 + n] == 3 and crc16(buf[1:9 + n]) == int.from_bytes(buf[9 + n:11 + n], "big"):
            frames.append((buf[6], buf[9:9 + n]))
            buf = buf[12 + n:]
        else:
            buf = buf[1:]


class Unit:
    """One root; `up` runs until the program ends (a kill ends it)."""

    def __init__(self, bin_dir, root):
        self.bin = bin_dir
        self.root = root
        self.up = None
        self.env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        self.env.pop("NUVA_ROOT", None)

    def tool(self, name, *argv, stdin=None, timeout=60):
        return subprocess.run([os.path.join(self.bin, name), *argv], input=stdin, capture_output=True,
                              timeout=timeout, env=self.env)

    def start(self):
        log = open(os.path.join(self.root, "crash-up.log"), "a")
        self.up = subprocess.Popen([os.path.join(self.bin, "nuva-run"), "up", "--root", self.root], stdout=log,
                                   stderr=subprocess.STDOUT, env=self.env)
        log.close()

    def program_pid(self, wait_s=20):
        path = os.path.join(self.root, "run", "program.pid")
        deadline = time.time() + wait_s
        while time.time() < deadline:
            try:
                with open(path) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.02)
        return None

    def kill_program(self):
        pid = self.program_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.up.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.tool("nuva-run", "down", "--root", self.root)
            self.up.wait(timeout=30)
        self.up = None
        return pid is not None

    def stop(self):
        if self.up is not None:
            self.tool("nuva-run", "down", "--root", self.root)
            try:
                self.up.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.up.kill()
            self.up = None

    def pos(self, lines, timeout_ms=10000):
        """nuva-pos in the background; its output goes to a file (a pipe
        nobody reads while the reads run would fill up and stop it)."""
        argv = [os.path.join(self.bin, "nuva-pos"), "--root", self.root, "--json", "--timeout", str(timeout_ms)]
        for l in lines:
            argv += ["-e", l]
        out = tempfile.TemporaryFile()
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL, env=self.env)
        p.output = out
        return p

    @staticmethod
    def finish(p, timeout=60):
        """Waits for a pos() process; its output."""
        p.wait(timeout=timeout)
        p.output.seek(0)
        data = p.output.read()
        p.output.close()
        return data

    @staticmethod
    def answers(out, code):
        found = []
        for line in out.decode(errors="replace").splitlines():
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if item.get("dir") == "<-" and item.get("kind") == "crc" and item.get("code") == code and item.get("ok"):
                found.append(bytes.fromhex(item["data"]))
        return found

    def wait_window(self, name, wait_s=30):
        """True once the current window is NAME; the last name seen otherwise."""
        deadline = time.time() + wait_s
        seen = ""
        while time.time() < deadline:
            seen = unit_window(self.root)
            if seen == name:
                return True
            time.sleep(0.1)
        return seen

    def link_up(self, wait_s=60):
        deadline = time.time() + wait_s
        while time.time() < deadline:
            p = self.pos(["crc 40", "expect crc 40 00"], 500)
            self.finish(p, 15)
            if p.returncode == 0:
                return True
            if self.up.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def rush_read(self, delay_ms=0, wait_s=60):
        """Sends link tests on the raw POS line every 20 ms from the start on
        and, the moment one is answered, a key download status, a credit read
        and a status again. Their answers [(code, data)], or None when the
        unit never answered."""
        deadline = time.time() + wait_s
        # The card module first (it is up before the program): a card that
        # answers at once, so that the read is done while the unit starts,
        # or after DELAY_MS, so that the read outlasts the start.
        while time.time() < deadline:
            p = self.pos(["mx set card stripe", "mx set result ok", "mx set delay %d" % delay_ms, "mx set release 0"])
            self.finish(p, 30)
            if p.returncode == 0:
                break
            if self.up.poll() is not None:
                return None
            time.sleep(0.05)
        fd = None
        try:
            buf = b""
            while time.time() < deadline and self.up.poll() is None:
                if fd is None:
                    try:
                        fd = os.open(os.path.join(self.root, "run", "peer-ttymxc3"),
                                     os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        attrs = termios.tcgetattr(fd)
                        attrs[0] = attrs[1] = 0
                        attrs[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
                        termios.tcsetattr(fd, termios.TCSANOW, attrs)
                    except OSError:
                        fd = None
                        time.sleep(0.02)
                        continue
                os.write(fd, crc_frame(1, 0x40))
                if select.select([fd], [], [], 0.02)[0]:
                    buf += os.read(fd, 4096)
                frames, buf = take_frames(buf)
                if any(code == 0x40 for code, _ in frames):
                    break
            else:
                return None
            time.sleep(0.02)  # answers to link tests still on their way
            try:
                os.read(fd, 65536)
            except OSError:
                pass
            answers, buf = [], b""
            for fid, code, data in ((2, 0xE1, b"\x11"), (3, 0xE3, READ_DATA), (4, 0xE1, b"\x11")):
                os.write(fd, crc_frame(fid, code, data))
                until = time.time() + 15
                got = None
                while got is None and time.time() < until:
                    if select.select([fd], [], [], 0.2)[0]:
                        buf += os.read(fd, 65536)
                    frames, buf = take_frames(buf)
                    got = next((f for f in frames if f[0] == code), None)
                answers.append(got or (code, b""))
            return answers
        finally:
            if fd is not None:
                os.close(fd)

    def prepare_keyed(self):
        """A new root with a key: prepared, brought up, keyed through the POS
        (nuva-pos rki, once the unit answers: on a busy machine its first start
        can take a while), and stopped again. True when it worked."""
        r = self.tool("nuva-run", "prepare", "--root", self.root, timeout=300)
        if r.returncode != 0:
            print("prepare failed: %s" % r.stderr.decode(errors="replace"))
            return False
        self.start()
        try:
            for attempt in range(3):
                if not self.link_up(120):
                    print("the unit does not answer (log: %s/crash-up.log)" % self.root)
                    return False
                r = self.tool("nuva-pos", "--root", self.root, "rki", "--keyhost-dir",
                              os.path.join(self.root, "keyhost"), "--bdk", BDK, "--ksn", KSN, timeout=300)
                if r.returncode == 0 and self.link_up(120):
                    return True
                print("key injection: %s; again" % r.stderr.decode(errors="replace").strip())
            return False
        finally:
            self.stop()

    def plain_left(self):
        d = os.path.join(self.root, "kvlpro", "ORva")
        names = set(os.listdir(d)) if os.path.isdir(d) else set()
        left = [n for n in names if n + ".txt" in names and n + ".dat" in names]
        if "KeyEncryptKey" in names:
            left.append("KeyEncryptKey")
        return sorted(set(left))


def report(failures, root, own_root, ok_text, kept_note=""):
    """The end of a run: the failures (the root is kept) or ok_text (a root
    of our own is removed). The exit status."""
    if failures:
        print("NOT as expected (%d):" % len(failures))
        for f in failures[:20]:
            print("   " + f)
        print("root kept: %s%s" % (root, kept_note))
        return 1
    if own_root:
        shutil.rmtree(root, ignore_errors=True)
    print(ok_text)
    return 0


def block_of(answer):
    """The protected card-data block of a long credit answer (None: error reply)."""
    if len(answer) < 8 or answer[1] != 0:
        return None
    n = int.from_bytes(answer[4:6], "big")
    return answer[6:6 + n] if n and len(answer) >= 6 + n else None


def ksn_of(unit, block):
    r = unit.tool("nuva-keyhost", "decrypt", "--bdk", BDK, "-", stdin=block)
    if r.returncode != 0:
        return None
    for line in r.stdout.decode(errors="replace").splitlines():
        if line.startswith("ksn") and "=" in line:
            return line.split("=", 1)[1].strip()
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kills", type=int, default=300)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "bin"))
    ap.add_argument("--root", default=None, help="a new folder (default: a temporary one, removed at the end)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    bin_dir = os.path.abspath(args.bin)
    own_root = args.root is None
    root = tempfile.mkdtemp(prefix="nuva-crash-") if own_root else os.path.abspath(args.root)
    unit = Unit(bin_dir, root)
    print("crash test: %d kills, seed %d, root %s" % (args.kills, seed, root))
    if not unit.prepare_keyed():
        return 1

    failures = []
    last_ksn = ""
    ksns = 0
    reads_sent = 0
    kills = 0
    early = 0
    rushed = 0
    started = time.time()
    try:
        for cycle in range(1, args.kills + 1):
            unit.start()
            if cycle % 4 == 1:
                # A read the moment the link answers, while the unit may still
                # be starting: it must find the real key record.
                # Every other time the card answers late: the read's screen
                # is still up when the start-up ends.
                out = unit.rush_read(0 if cycle % 8 == 1 else 2500)
                if out is None or not unit.link_up():
                    failures.append("kill %d: the unit did not come up (see %s/crash-up.log)" % (cycle, root))
                    unit.stop()
                    break
                rushed += 1
                reads = [data for code, data in out if code == 0xE3 and data]
                reads_sent += len(reads)
                block = block_of(reads[0]) if reads else None
                if block is None or block[4:6] != INDEX:
                    failures.append("kill %d: the read right after the restart: %s" % (
                        cycle, (block[:6] if block else reads[0][:12] if reads else b"no answer").hex()))
                else:
                    ksn = ksn_of(unit, block)
                    if ksn is None or ksn <= last_ksn:
                        failures.append("kill %d: the read right after the restart: key serial number %s after %s"
                                        % (cycle, ksn, last_ksn))
                    else:
                        last_ksn = ksn
                        ksns += 1
                # The read's screen went back to the idle screen, not to the
                # start-up picture under it.
                shown = unit.wait_window("IDLE_Window")
                if shown is not True:
                    failures.append("kill %d: after the read right after the restart the screen is %r, not the "
                                    "idle screen" % (cycle, shown))
                status = [data for code, data in out if code == 0xE1 and data]
                if len(status) != 2 or any(s[8:10] != INDEX for s in status):
                    failures.append("kill %d: key download status before and after the early read: %s" % (
                        cycle, ", ".join(s[:12].hex() for s in status) or "no answer"))
            elif rng.random() < 0.15:
                # Power loss while the unit starts (settling its key files).
                time.sleep(rng.uniform(0.0, 1.5))
                unit.kill_program()
                kills += 1
                early += 1
                print("kill %3d: while starting" % cycle)
                continue
            if cycle % 4 != 1 and not unit.link_up():
                failures.append("kill %d: the unit did not come up (see %s/crash-up.log)" % (cycle, root))
                unit.stop()
                break
            p = unit.pos(["crc E1 51 \"%s\"" % WHEN, "expect crc E1 *"])
            out = unit.finish(p, 30)
            integrity = unit.answers(out, "E1")
            flag_ok = bool(integrity) and integrity[-1][1:2] == b"\x00" and b"01" + WHEN.encode() + b"Y" in integrity[-1]
            if not flag_ok:
                failures.append("kill %d: integrity check not passed: %s" % (
                    cycle, integrity[-1].hex() if integrity else "no answer"))
            # Checked once the integrity query is answered: the unit's own
            # check at start opens each key file for a moment (the link
            # answers before it ends), and the query waits for it.
            left = unit.plain_left()
            if left:
                failures.append("kill %d: plain key files left after the restart: %s" % (cycle, ", ".join(left)))
            # Reads one after the other; the kill comes at a random moment.
            lines = ["timeout 8000", "mx set card stripe", "mx set result ok", "mx set delay 0",
                     "mx set release 0"]
            for _ in range(100):
                lines += [READ, "expect crc E3 *"]
            p = unit.pos(lines, 8000)
            time.sleep(rng.uniform(0.05, 3.0))
            unit.kill_program()
            kills += 1
            out = unit.finish(p, 60)
            answered = unit.answers(out, "E3")
            reads_sent += len(answered)
            good = 0
            for a in answered:
                block = block_of(a)
                if block is None:
                    failures.append("kill %d: a read answered without card data: %s" % (cycle, a[:12].hex()))
                    continue
                ksn = ksn_of(unit, block)
                if ksn is None:
                    failures.append("kill %d: a protected block does not decrypt" % cycle)
                    continue
                if ksn <= last_ksn:
                    failures.append("kill %d: key serial number %s after %s" % (cycle, ksn, last_ksn))
                last_ksn = max(last_ksn, ksn)
                ksns += 1
                good += 1
            print("kill %3d: %2d reads answered, last KSN %s" % (cycle, good, last_ksn or "-"))
            sys.stdout.flush()
            if len(failures) > 20:
                break
        # A last start: the unit must come up whole after the final kill.
        unit.start()
        if not unit.link_up():
            failures.append("the unit did not come up after the last kill")
        elif unit.plain_left():
            failures.append("plain key files left after the last restart")
        unit.stop()
    finally:
        unit.stop()
    took = time.time() - started
    print("crash test: %d kills (%d while starting, %d restarts with a read the moment the link answered) in %.0f s; "
          "%d answers, %d key serial numbers checked, each greater than the one before"
          % (kills, early, rushed, took, reads_sent, ksns))
    return report(failures, root, own_root, "crash test: every check held")


if __name__ == "__main__":
    sys.exit(main())
