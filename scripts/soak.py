#!/usr/bin/env python3
"""Soak: a long mixed session on one running unit.

A keyed unit runs under `nuva-run up`; a POS (nuva-pos) sends COMMANDS
commands of both sets (link test, echo, unknown command, product number,
clock, short acknowledgement; query, PIN-pad echo, identity, random bytes,
device information, dialogue start, unknown code), with garbage bytes, frames
with a bad LRC, frames sent in two pieces and now and then a frame that is
never finished (one per thousand commands; the unit drops it after five
seconds) in between, and CARDS
credit reads 0xE3 0x11 against nuva-mx with a stripe, chip or contactless
card. Every answer is checked (an `expect` line each); the protected block
of every tenth card answer is decrypted with the key host and its key serial
number must grow.

The program's resident memory (VmRSS) and open descriptors are sampled after
the first batch (warm-up) and after every batch; they must stay flat: no
descriptor more at the end, and at most --rss-slack-kb more memory.

  scripts/soak.py [--commands 10000] [--cards 1000] [--seed S] [--bin DIR] [--root DIR]

The test command runs a shortened soak (--commands 1000 --cards 100).
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash_test import Unit, block_of, ksn_of, report  # noqa: E402

CARDS = ("stripe", "chip", "rf")
CONTROL = {0x02, 0x04, 0x05, 0x06, 0x15, ord("@")}


def hexs(b):
    return " ".join("%02X" % x for x in b)


class Session:
    def __init__(self, rng):
        self.rng = rng
        self.card = None
        self.counts = {}
        self.expects = 0

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def add(self, lines, send, expect):
        lines += send
        if expect:
            lines.append(expect)
            self.expects += 1

    def command(self, lines):
        """One POS command of either set with the line that checks its answer."""
        r = self.rng
        k = r.randrange(13)
        data = bytes(r.randrange(256) for _ in range(r.randrange(1, 120)))
        short = data[:40]
        if k == 0:
            self.add(lines, ["crc 40"], "expect crc 40 00")
        elif k == 1:
            self.add(lines, ["crc DE %s" % hexs(data)], "expect crc DE 00 %s" % hexs(data))
        elif k == 2:
            self.add(lines, ["crc 99 %s" % hexs(data)], "expect crc 99 9C %s" % hexs(data))
        elif k == 3:
            self.add(lines, ["crc DA"], "expect crc DA 00 *")
        elif k == 4:
            self.add(lines, ["crc 43"], "expect crc 43 *")
        elif k == 5:
            self.add(lines, ["crc E1 22"], "expect crc E1 22 00 00 0B 00 00 *")
        elif k == 6:
            self.add(lines, ["lrc AC"], "expect lrc BC")
        elif k == 7:
            self.add(lines, ["lrc F2 00 %s" % hexs(short)], "expect lrc F2 00 %s" % hexs(short))
        elif k == 8:
            self.add(lines, ["lrc F2 02"], 'expect lrc F2 02 "VARA5001"')
        elif k == 9:
            # The echo answer holds at most 40 bytes with the sub-command.
            self.add(lines, ["lrc F1 01 %s" % hexs(short)], "expect lrc F1 01 %s" % hexs(short[:39]))
        elif k == 10:
            self.add(lines, ["lrc D0"], "expect lrc D1 *")
        elif k == 11:
            self.add(lines, ['lrc A0 "12"'], "expect ack")
        else:
            self.add(lines, ["lrc F0"], "expect nak")
        self.count("commands")

    def noise(self, lines):
        """Garbage, a bad LRC frame or an LRC frame in two pieces."""
        r = self.rng
        k = r.randrange(3)
        if k == 0:
            junk = bytes(b for b in (r.randrange(256) for _ in range(r.randrange(1, 64))) if b not in CONTROL)
            if junk:
                lines.append("raw %s" % hexs(junk))
                self.count("garbage")
        elif k == 1:
            self.add(lines, ["raw 02 00 02 AC 03 00"], "expect nak")
            self.count("bad LRC")
        else:
            text = bytes(r.randrange(0x20, 0x7F) for _ in range(r.randrange(1, 30)))
            body = bytes([0x00, len(text) + 3, 0xF2, 0x00]) + text + b"\x03"
            lrc = 0
            for b in body:
                lrc ^= b
            frame = b"\x02" + body + bytes([lrc])
            cut = r.randrange(1, len(frame))
            self.add(lines, ["raw %s" % hexs(frame[:cut]), "wait 30", "raw %s" % hexs(frame[cut:])],
                     "expect lrc F2 00 %s" % hexs(text))
            self.count("split frames")

    def abandoned(self, lines):
        """The start of a frame that never ends: dropped after five seconds."""
        lines += ["raw 02 01 0B 01 0E 01 40", "wait 5500"]
        self.count("abandoned frames")

    def card_read(self, lines):
        card = self.rng.choice(CARDS)
        if card != self.card:
            lines.append("mx set card %s" % card)
            self.card = card
        self.add(lines, ['crc E3 11 "0" "REFA0001" "00" "F" "0000010000" "20261215120000" "REFB000001" 00 00'],
                 "expect crc E3 11 00 *")
        self.count("card reads")


def sample(unit):
    pid = unit.program_pid()
    rss = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except (OSError, TypeError):
        return None
    # The program is not dumpable: only a caller allowed to trace it (root
    # with CAP_SYS_PTRACE) may list its descriptors; otherwise they go
    # uncounted.
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        fds = None
    return rss, fds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--commands", type=int, default=10000)
    ap.add_argument("--cards", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=500, help="commands per nuva-pos run")
    ap.add_argument("--rss-slack-kb", type=int, default=4096)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "bin"))
    ap.add_argument("--root", default=None, help="a new folder (default: a temporary one, removed at the end)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    own_root = args.root is None
    root = tempfile.mkdtemp(prefix="nuva-soak-") if own_root else os.path.abspath(args.root)
    unit = Unit(os.path.abspath(args.bin), root)
    print("soak: %d commands, %d card reads, seed %d, root %s" % (args.commands, args.cards, seed, root))
    if not unit.prepare_keyed():
        return 1

    failures = []
    samples = []
    session = Session(rng)
    last_ksn = ""
    ksns = 0
    started = time.time()
    unit.start()
    try:
        if not unit.link_up():
            print("the unit does not answer (log: %s/crash-up.log)" % root)
            return 1
        done_commands = done_cards = 0
        batch_no = 0
        # One frame left unfinished per thousand commands (each costs the
        # unit's five-second wait).
        abandon_every = 1000
        while done_commands < args.commands or done_cards < args.cards:
            lines = ["timeout 10000", "mx set result ok", "mx set delay 0", "mx set release 0"]
            session.card = None
            expects_before = session.expects
            n = min(args.batch, args.commands - done_commands)
            cards = min(args.cards - done_cards, max(1, (args.cards * args.batch) // max(args.commands, 1)))
            if n == 0:
                cards = args.cards - done_cards
            card_at = set(rng.sample(range(max(n, cards)), cards)) if cards else set()
            for i in range(max(n, cards)):
                if i < n:
                    session.command(lines)
                    if rng.random() < 0.2:
                        session.noise(lines)
                    if (done_commands + i + 1) % abandon_every == 0:
                        session.abandoned(lines)
                if i in card_at:
                    session.card_read(lines)
            done_commands += n
            done_cards += cards
            want = session.expects - expects_before
            p = unit.pos(lines, 10000)
            out = unit.finish(p, 3600)
            held = failed = 0
            card_answers = []
            for line in out.decode(errors="replace").splitlines():
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if str(item.get("note", "")).startswith("expect"):
                    if item.get("ok"):
                        held += 1
                    else:
                        failed += 1
                        if len(failures) < 20:
                            failures.append("batch %d: %s" % (batch_no, item.get("note")))
                elif item.get("dir") == "<-" and item.get("code") == "E3" and item.get("ok"):
                    card_answers.append(bytes.fromhex(item["data"]))
            if held != want:
                failures.append("batch %d: %d of %d answers as expected (%d failed)" % (batch_no, held, want, failed))
            for a in card_answers[::10]:
                block = block_of(a)
                ksn = ksn_of(unit, block) if block else None
                if ksn is None or ksn <= last_ksn:
                    failures.append("batch %d: card answer without a good block or KSN %s after %s" % (
                        batch_no, ksn, last_ksn))
                else:
                    last_ksn = ksn
                    ksns += 1
            s = sample(unit)
            samples.append(s)
            print("batch %2d: %5d commands, %4d card reads so far; %d/%d answers as expected; RSS %s kB, %s fds" % (
                batch_no, done_commands, done_cards, held, want, s[0] if s else "?", s[1] if s else "?"))
            sys.stdout.flush()
            batch_no += 1
            if unit.up.poll() is not None:
                failures.append("the program ended during the soak")
                break
    finally:
        unit.stop()
    took = time.time() - started
    print("soak: %s in %.0f s; %d key serial numbers checked" % (
        ", ".join("%d %s" % (v, k) for k, v in sorted(session.counts.items())), took, ksns))
    good = [s for s in samples if s]
    if len(good) >= 2:
        (rss0, fd0), (rss1, fd1) = good[0], good[-1]
        print("soak: after warm-up RSS %d kB, %s fds; at the end RSS %d kB, %s fds (max RSS %d kB)" % (
            rss0, "?" if fd0 is None else fd0, rss1, "?" if fd1 is None else fd1, max(s[0] for s in good)))
        if fd0 is None or fd1 is None:
            print("soak: the program's descriptors cannot be listed by this user; not counted")
        elif fd1 > fd0:
            failures.append("open descriptors grew from %d to %d" % (fd0, fd1))
        if rss1 - rss0 > args.rss_slack_kb:
            failures.append("resident memory grew by %d kB (allowed %d)" % (rss1 - rss0, args.rss_slack_kb))
    else:
        failures.append("the program's memory could not be sampled")
    return report(failures, root, own_root, "soak: every answer as expected, memory and descriptors flat")


if __name__ == "__main__":
    sys.exit(main())
