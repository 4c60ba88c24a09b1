#!/usr/bin/env python3
"""Checks the program's includes against the README's table of folders.

The README's "Layout" section holds two tables: one row per
folder of App_Src/ with what it may include, and the cross-calls that are
kept on purpose (file, header, why). A file may include headers of its own
folder, of the folders its row lists, and the headers its file row of the
second table names. Anything else is an include upward (or sideways) across
the table, and the check fails naming the file, the line and the header.

Usage: scripts/check_includes.py [REPO]   (exit 0 clean, 1 with findings)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def table_rows(lines, start):
    """Rows of the markdown table that starts at or after line index start."""
    i = start
    while i < len(lines) and not lines[i].lstrip().startswith('|'):
        i += 1
    rows = []
    while i < len(lines) and lines[i].lstrip().startswith('|'):
        cells = [c.strip() for c in lines[i].strip().strip('|').split('|')]
        if not all(set(c) <= set('-: ') for c in cells):
            rows.append(cells)
        i += 1
    return rows[1:], i  # without the header row


def names(cell):
    """Backticked names of a cell, or the comma-separated words."""
    ticked = re.findall(r'`([^`]+)`', cell)
    if ticked:
        return ticked
    return [w.strip() for w in cell.split(',') if w.strip() and w.strip() not in ('-', '—', 'nothing')]


def read_tables(readme):
    lines = open(readme, encoding='utf-8').read().splitlines()
    try:
        at = next(i for i, l in enumerate(lines) if l.strip() == '## Layout')
    except StopIteration:
        sys.exit('check_includes: README has no "Layout" section')
    folders, end = table_rows(lines, at)
    kept, _ = table_rows(lines, end)
    allowed = {}
    for row in folders:
        folder = names(row[0])[0].rstrip('/')
        if folder.startswith('App_Src/'):
            folder = folder[len('App_Src/'):]
        may = row[-1]
        allowed[folder] = '*' if 'everything' in may else {m.rstrip('/') for m in names(may)}
    exceptions = {}
    for row in kept:
        f = names(row[0])[0]
        if f.startswith('App_Src/'):
            f = f[len('App_Src/'):]
        exceptions.setdefault(f, set()).update(names(row[1]))
    return allowed, exceptions


def folder_of(rel, folders):
    """The longest table key that is rel itself or a folder above it."""
    best = None
    for f in folders:
        if rel == f or rel.startswith(f + '/'):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    src = os.path.join(repo, 'App_Src')
    allowed, exceptions = read_tables(os.path.join(repo, 'README.md'))
    # Include folders of the program's build (a bare "x.h" is looked up in
    # the file's own folder first, then in these).
    search = [os.path.join(src, d) for d in ('platform', 'sys', 'link', 'ui', 'proc/App', 'util', 'frame', 'sign')]
    findings = []
    unplaced = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            own = folder_of(rel, allowed)
            if own is None:
                unplaced.append(rel)
                continue
            may = allowed[own]
            for n, line in enumerate(open(path, encoding='utf-8', errors='replace'), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = m.group(1)
                target = None
                for base in [root] + search:
                    cand = os.path.normpath(os.path.join(base, header))
                    if os.path.isfile(cand):
                        target = cand
                        break
                if target is None or not target.startswith(src + os.sep):
                    continue  # a library's or the system's header
                trel = os.path.relpath(target, src)
                theirs = folder_of(trel, allowed)
                if theirs is None or theirs == own or may == '*' or theirs in may:
                    continue
                if header in exceptions.get(rel, ()) or trel in exceptions.get(rel, ()):
                    continue
                findings.append(f'{rel}:{n}: includes "{header}" ({theirs}/), which {own}/ may not include')
    for u in unplaced:
        findings.append(f'{u}: its folder is not in the README\'s table of folders')
    for f in findings:
        print(f)
    if findings:
        print(f'check_includes: {len(findings)} include(s) across the table of folders')
        return 1
    print('check_includes: every include follows the table of folders')
    return 0


if __name__ == '__main__':
    sys.exit(main())
