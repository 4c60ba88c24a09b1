#!/usr/bin/env python3
"""Stress of the card-module link: many credit reads against a hurried module.

A keyed unit runs under `nuva-run up` with nuva-mx as its card module. A POS
(nuva-pos) sends READS credit reads one after the other (0xE1 0x21 and 0xE3
0x11 / 0x13), cycling through every card kind the module reports: chip (with
and without a 0xA1 progress frame first), magnetic stripe, contactless of
both kinds, a refusal (status 0xFF) and a chip fallback. The module answers
each read after a delay drawn at random between 0 and 20 ms, and writes every
answer -- also the card-release loop's 0xB3 and the 0xC4 answers -- in two
pieces, cut at a random byte, with a random pause of 0 to 30 ms between them.
Between reads the POS waits 0 to 60 ms, so that each request meets the end of
the previous read's release loop at another moment.

Every read must be answered within 5 s, the successful reads with status 0.
Prints the number of reads and the distribution of the answer times (from the
request leaving the POS to its answer arriving); exit status 0 when every read
was answered as expected.

  scripts/mx_stress.py [--reads 1000] [--seed S] [--bin DIR] [--root DIR]

The test command runs a short form (--reads 120).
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
from crash_test import Unit, report  # noqa: E402

WHEN = "20261215120000"
SHORT = 'crc E1 21 "0" "REFA0001" "00" "F" "0000010000" "%s" "REFB000001"' % WHEN
LONG = 'crc E3 %s "0" "REFA0001" "00" "F" "0000010000" "%s" "REFB000001" 00 00'

# name, request, module settings, answer code, status byte of a good answer
# (None: a refusal; any status). A fallback turns the next read into a
# stripe read, whatever the module reports.
KINDS = [
    ("chip, progress frame first", SHORT, "card chip|result ok|progress 1", "E1", 0x00),
    ("chip", SHORT, "card chip|result ok|progress 0", "E1", 0x00),
    ("refusal", SHORT, "card chip|result error|progress 0", "E1", None),
    ("stripe", SHORT, "card stripe|result ok|progress 0", "E1", 0x00),
    ("contactless", SHORT, "card rf|result ok|progress 0", "E1", 0x00),
    ("fallback", SHORT, "card chip|result fallback|progress 0", "E1", None),
    ("stripe after fallback", SHORT, "card stripe|result ok|progress 0", "E1", 0x00),
    ("stripe, long answer", LONG % ("11", WHEN), "card stripe|result ok|progress 1", "E3", 0x00),
    ("chip, long answer", LONG % ("11", WHEN), "card chip|result ok|progress 0", "E3", 0x00),
    ("contactless, long answer", LONG % ("13", WHEN), "card rf|result ok|progress 0", "E3", 0x00),
    ("contactless of the second kind", LONG % ("11", WHEN), "card rf2|result ok|progress 0", "E3", 0x00),
]


def percentile(sorted_values, p):
    if not sorted_values:
        return 0
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def run_batch(unit, rng, reads, seed, timeout_ms, keep):
    """One nuva-pos run of consecutive reads; [(kind, answer time ms or None, status or None)]."""
    lines = ["timeout %d" % timeout_ms, "mx set seed %d" % seed, "mx set delay 0-20", "mx set split 30",
             "mx set release 0", "mx set events none"]
    plan = []
    for i in range(reads):
        kind = KINDS[i % len(KINDS)]
        name, request, module, code, _ = kind
        for setting in module.split("|"):
            lines.append("mx set " + setting)
        lines += [request, "expect crc %s *" % code, "wait %d" % rng.randrange(0, 61)]
        plan.append(kind)
    p = unit.pos(lines, timeout_ms)
    out = unit.finish(p, 60 + reads * (timeout_ms // 1000 + 2))
    with open(keep, "wb") as f:
        f.write(out)
    # Each read is one request, the answer and the note of its expect line.
    results = []
    sent_ms = answer = None
    for line in out.decode(errors="replace").splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        if item.get("kind") == "crc" and item.get("code") in ("E1", "E3"):
            if item.get("dir") == "->":
                sent_ms, answer = item["ms"], None
            elif item.get("dir") == "<-" and item.get("ok"):
                answer = (item["ms"], bytes.fromhex(item["data"]))
        elif str(item.get("note", "")).startswith("expect crc") and len(results) < len(plan):
            kind = plan[len(results)]
            if item.get("ok") and answer and sent_ms is not None:
                results.append((kind, answer[0] - sent_ms, answer[1][1] if len(answer[1]) > 1 else None))
            else:
                results.append((kind, None, None))
    while len(results) < len(plan):
        results.append((plan[len(results)], None, None))
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=110, help="reads per nuva-pos run")
    ap.add_argument("--timeout-ms", type=int, default=5000, help="longest wait for an answer")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "bin"))
    ap.add_argument("--root", default=None, help="a new folder (default: a temporary one, removed at the end)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    own_root = args.root is None
    root = tempfile.mkdtemp(prefix="nuva-mx-stress-") if own_root else os.path.abspath(args.root)
    unit = Unit(os.path.abspath(args.bin), root)
    print("mx stress: %d credit reads, seed %d, root %s" % (args.reads, seed, root))
    sys.stdout.flush()
    if not unit.prepare_keyed():
        return 1

    failures = []
    times = []
    done = 0
    started = time.time()
    unit.start()
    try:
        if not unit.link_up():
            print("the unit does not answer (log: %s/crash-up.log)" % root)
            return 1
        batch_no = 0
        while done < args.reads:
            n = min(args.batch, args.reads - done)
            keep = os.path.join(root, "pos-batch-%d.jsonl" % batch_no)
            results = run_batch(unit, rng, n, rng.randrange(1 << 30), args.timeout_ms, keep)
            lost = 0
            for i, (kind, ms, status) in enumerate(results):
                name, _, _, _, good = kind
                if ms is None:
                    lost += 1
                    failures.append("batch %d, read %d (%s): no answer within %d ms" % (
                        batch_no, i + 1, name, args.timeout_ms))
                    continue
                times.append(ms)
                if good is not None and status != good:
                    failures.append("batch %d, read %d (%s): status %s" % (
                        batch_no, i + 1, name, "none" if status is None else "%02X" % status))
            done += n
            print("batch %2d: %4d reads so far, %d unanswered" % (batch_no, done, lost))
            sys.stdout.flush()
            batch_no += 1
            if unit.up.poll() is not None:
                failures.append("the program ended during the stress")
                break
            if len(failures) > 20:
                break
    finally:
        unit.stop()
    took = time.time() - started
    times.sort()
    print("mx stress: %d reads in %.0f s, %d answered; answer times p50 %d ms, p90 %d ms, p99 %d ms, max %d ms" % (
        done, took, len(times), percentile(times, 50), percentile(times, 90), percentile(times, 99),
        times[-1] if times else 0))
    return report(failures, root, own_root, "mx stress: every read answered",
                  " (module log: crash-up.log, POS: pos-batch-N.jsonl)")


if __name__ == "__main__":
    sys.exit(main())
