#!/usr/bin/env python3
"""Checks the parser engine's trace against byacc's own parser.

Usage: check_parser.py LORVRUN PROGRAM.byte GRAMMAR.tab.c TOKENS CC WORKDIR

Builds byacc's C parser for the same tables with its debugging output on,
feeds it the token streams of TOKENS (as yacc_tables.py reads them), and
compares the steps it reports with the trace the program prints under
LORVRUNPARAM=p=1: each token read (in which state), each shift (from and
to), each reduction (state and rule), each discarded state, each recovery
(the state that shifts the error token and its target) and each discarded
token. The calls of the error function are left out: they go to standard
output in the program.
"""
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def token_streams(path):
    streams = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#"):
            streams.append(re.findall(r'(\w+)(?:\(((?:"[^"]*"|[^)])*)\))?', line))
    return [[name for name, _ in s] for s in streams]


def byacc_steps(text):
    steps = []
    for line in text.splitlines():
        patterns = [
            (r"state (\d+), reading (?:token )?\d+", "read {0}"),
            (r"state (\d+), shifting to state (\d+)", "shift {0} {1}"),
            (r"state (\d+), reducing by rule (\d+)", "reduce {0} {1}"),
            (r"state (\d+), error recovery shifting to state (\d+)", "recover {0} {1}"),
            (r"error recovery discarding state (\d+)", "discard {0}"),
            (r"error recovery discard(?:s|ing) token", "discard token"),
        ]
        for pattern, form in patterns:
            m = re.search(pattern, line)
            if m:
                steps.append(form.format(*m.groups()))
                break
    return steps


def engine_steps(text):
    steps = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"Recovering in state (\d+)", line)
        if m:
            # The shift that follows prints the state the error was found in.
            target = re.match(r"State \d+: shift to state (\d+)", lines[i + 1]).group(1)
            steps.append("recover %s %s" % (m.group(1), target))
            i += 2
            continue
        patterns = [
            (r"State (\d+): read token", "read {0}"),
            (r"State (\d+): shift to state (\d+)", "shift {0} {1}"),
            (r"State (\d+): reduce by rule (\d+)", "reduce {0} {1}"),
            (r"Discarding state (\d+)", "discard {0}"),
            (r"Discarding last token read", "discard token"),
        ]
        for pattern, form in patterns:
            m = re.match(pattern, line)
            if m:
                steps.append(form.format(*m.groups()))
                break
        i += 1
    return steps


def main():
    lorvrun, program, tab_c, tokens, cc, workdir = sys.argv[1:7]
    text = open(tab_c).read()
    m = re.search(r"static const char \*const yyname\[\] = \{(.*?)\n\};", text, re.S)
    items = re.findall(r'"((?:[^"\\]|\\.)*)"|(\b0\b)', m.group(1))
    codes = {s: i for i, (s, zero) in enumerate(items) if zero == ""}
    codes["EOF"] = 0
    streams = token_streams(tokens)
    arrays = ",\n".join("{%s}" % ", ".join(str(codes[t]) for t in s) for s in streams)
    lengths = ", ".join(str(len(s)) for s in streams)
    width = max(len(s) for s in streams)
    harness = os.path.join(workdir, "byacc_harness.c")
    os.makedirs(workdir, exist_ok=True)
    with open(harness, "w") as out:
        out.write("""#define YYDEBUG 1
#include <stdio.h>
static const int *tokens;
static int count, next;
int yylex(void);
void yyerror(const char *s) { (void)s; }
#include "%s"
int yylex(void) { return next < count ? tokens[next++] : 0; }
static const int streams[][%d] = {%s};
static const int lengths[] = {%s};
int main(void)
{
  yydebug = 1;
  for (unsigned i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
    tokens = streams[i], count = lengths[i], next = 0;
    yyparse();
  }
  return 0;
}
""" % (os.path.abspath(tab_c), width, arrays, lengths))
    binary = os.path.join(workdir, "byacc_harness")
    subprocess.run([cc, "-w", "-o", binary, harness], check=True)
    expected = byacc_steps(subprocess.run([binary], capture_output=True, text=True).stderr)
    env = dict(os.environ, LORVRUNPARAM="p=1")
    actual = engine_steps(subprocess.run([lorvrun, program], capture_output=True, text=True, env=env).stderr)
    if expected != actual:
        for k, (e, a) in enumerate(zip(expected + ["(end)"] * len(actual), actual + ["(end)"] * len(expected))):
            if e != a:
                print("step %d: byacc %s, engine %s" % (k, e, a))
                break
        sys.exit(1)
    print("%d steps agree" % len(expected))


main()
