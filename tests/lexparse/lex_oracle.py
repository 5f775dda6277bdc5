#!/usr/bin/env python3
"""What a lexer compiled by lex_tables.py must find, worked out with Python's
own regular expressions instead of the automaton.

Usage: lex_oracle.py DEFINITIONS.lex INPUT [--no-cells]

At each position every rule is matched; the longest match wins, then the
first rule; `eof` matches the empty rest of the input. Prints one line per
token, "RULE start end [lexeme]" followed, unless --no-cells, by the start
and end of each named group of the rule (-1 when the group took no part), and
"failure: lexing: empty token at POS" where no rule matches (the lexer then
skips one byte). Ends after the eof rule.
"""
import re
import sys


def main():
    definitions, input_file = sys.argv[1:3]
    cells = "--no-cells" not in sys.argv[3:]
    rules = []
    for line in open(definitions):
        line = line.strip()
        if line and not line.startswith("#"):
            name, regex = line.split(None, 1)
            regex = regex.strip()
            rules.append((name, None if regex == "eof" else re.compile(regex.encode())))
    text = open(input_file, "rb").read()
    pos = 0
    while True:
        best = None
        for name, regex in rules:
            if regex is None:
                m = None
                length = 0 if pos == len(text) else -1
            else:
                m = regex.match(text, pos)
                length = m.end() - pos if m and m.end() > pos else -1
            if length >= 0 and (best is None or length > best[1]):
                best = (name, length, m)
        if best is None:
            print("failure: lexing: empty token at %d" % pos)
            pos += 1
            continue
        name, length, m = best
        words = [name, str(pos), str(pos + length), "[%s]" % text[pos:pos + length].decode()]
        if cells and m is not None:
            groups = sorted(m.re.groupindex.values())
            for g in groups:
                words += [str(m.start(g)), str(m.end(g))]
        print(" ".join(words))
        if m is None:
            return
        pos += length


main()
