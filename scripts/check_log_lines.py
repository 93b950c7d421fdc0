#!/usr/bin/env python3
"""Checks that every log text written in kvlib/ and src/ ends its line.

A log call whose text is a string literal (or adjacent literals, over as many lines as the
call takes) must end it with "\\n"; a text that ends with a "%s" conversion, or that is not a
literal at all, is made at run time, and logit itself ends its line. The writers and the
place of their text among their arguments are listed in WRITERS. Prints each fault as
"file:line: ..." and exits 1 when there is one; exits 0 otherwise.

    python3 scripts/check_log_lines.py [ROOT]
"""

import re
import sys
from pathlib import Path

# Each writer of the log, with the index of its text (or format) among its arguments.
WRITERS = {
    "logit": 1,
    "KV_DEBUG": 1,
    "KV_INFO": 1,
    "KV_ERROR": 1,
    "KV_FATAL": 1,
    "refuse": 1,           # stringdb: the fatal line of a configuration mistake
    "send_error_line": 5,  # popserver_replies: the format of the "-ERR" text's log line
    "turn_away": 2,        # popserver: the error line of a connection turned away
}

# The log itself defines the writers: its macros pass the caller's text on.
SKIPPED = {"kvlib/base/log.h", "kvlib/base/log.cpp"}

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<name>[A-Za-z_]\w*)
  | (?P<newline>\n)
  | (?P<punct>[()\[\]{},])
  | (?P<other>\\\n|[^\s\w"'()\[\]{},/]+|/|\s+)
""", re.S | re.X)


def tokens(text):
    """(kind, text, line) for the tokens that matter, comments and blanks left out."""
    line = 1
    for m in TOKEN.finditer(text):
        kind, value = m.lastgroup, m.group()
        if kind not in ("comment", "newline", "other"):
            yield kind, value, line
        line += value.count("\n")


def arguments(toks, start):
    """The arguments of the call whose "(" is toks[start]: a list of token lists."""
    args, current, depth = [], [], 0
    for tok in toks[start:]:
        kind, value, _ = tok
        if value in "([{" and kind == "punct":
            depth += 1
            if depth == 1:
                continue
        elif value in ")]}" and kind == "punct":
            depth -= 1
            if depth == 0:
                args.append(current)
                return args
        elif value == "," and kind == "punct" and depth == 1:
            args.append(current)
            current = []
            continue
        current.append(tok)
    return args  # unbalanced: the file's end came first


def literal_body(token_text):
    """The characters between a string literal's quotes, escapes as written."""
    return token_text[token_text.index('"') + 1:-1]


def ends_line(body):
    """Whether a literal's text ends with the escape \\n (not an escaped backslash and n)."""
    if not body.endswith("n"):
        return False
    backslashes = len(body) - 1 - len(body[:-1].rstrip("\\"))
    return backslashes % 2 == 1


def faults_in(path, rel):
    text = path.read_text(errors="replace")
    toks = list(tokens(text))
    found = []
    for i, (kind, value, line) in enumerate(toks):
        if kind != "name" or value not in WRITERS:
            continue
        if i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        args = arguments(toks, i + 1)
        index = WRITERS[value]
        if index >= len(args) or not args[index]:
            continue
        arg = args[index]
        if any(k != "string" for k, _, _ in arg):
            continue  # made at run time: the writer ends the line
        body = "".join(literal_body(v) for _, v, _ in arg)
        if ends_line(body) or body.endswith("%s"):
            continue
        found.append(f"{rel}:{line}: {value} text does not end in \\n: \"{body}\"")
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[1]
    faults = []
    for top in ("kvlib", "src"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".h") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in SKIPPED:
                continue
            faults.extend(faults_in(path, rel))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
