#!/usr/bin/env python3
"""A batch of test files must mean what each of its files means alone.

The test sources are compiled in batches: a batch is one translation unit
that includes its files one after the other. There what one file declares
at namespace scope (in its anonymous namespace, which all files of the batch
share, at file scope, or in a namespace other files open too), what the
headers it includes declare, the macros it leaves defined and its
using-directives reach the other files. A name another file spells may then
find such a declaration where, alone, that file finds another: a helper of
one file hides a shared header's helper of the same name from the next
(lookup stops at the anonymous namespace), or joins its overload set and
wins. Nothing fails to compile; the test checks something else.

For that, B's lookup of a name it spells must meet what A adds, and B alone
must find a declaration of that name at namespace scope (its own, a
header's or the system headers'): where B alone finds a local, a parameter,
a template parameter or a member, that still wins in the batch; where it
finds nothing, B alone does not compile. So for every two files A and B of
a batch, in whichever order they come, the check follows B's unqualified
lookups of the names A adds (scope by scope outwards, each scope with its
unnamed namespace and what the using-directives in force nominate into it)
and reports
  - a function that such a lookup meets: it joins B's overload set or
    hides B's; and one argument-dependent lookup can add (declared in the
    global namespace, in a namespace B names, or in the unnamed one where B
    declares classes);
  - any other name that such a lookup meets before B's own, or beside a
    class of B's that a variable hides (beside B's own it otherwise does
    not compile, or is the same entity: a using-declaration or alias that B
    makes alike, or one naming what B finds);
  - system headers A includes and B does not (bar those of the
    precompiled header, which every file gets), where B calls a function
    whose lookup reaches the global namespace and these headers may
    declare one of that name;
  - a macro A leaves defined that B or a header B includes spells;
  - an operator, PrintTo, swap, begin or end at namespace scope that takes
    no type of A's own (calls find it through their arguments, unspelled),
    and a macro A defines before one of its #includes (in the batch the
    header may have been read already, without it).
A declaration in a named namespace of the file's own is found from no other
file: such a file never meets another's names.

It reads tokens, not C++: comments and literals are set aside, declarations
at namespace scope are told apart from those in classes, functions and
blocks, enough for the way these files are written; the project's headers
are read the same way. The system headers' names are taken from their
preprocessed text, generously (more names can only report more). When it
reports, keep the file's names in a namespace of its own, rename one of the
two, or list the file in tests/CMakeLists.txt to be batched apart.

Usage: check_batches.py [--cxx COMPILER] [-I DIR]... [--common HEADER,...]
                        [--depfile FILE] STAMP MANIFEST...
       check_batches.py --self-test
A manifest has one line per batched file: "<batch>\t<path>". -I names the
folders includes are looked up in (after the including file's own, for
quoted ones); COMPILER preprocesses the system headers; the common headers
are those every file is compiled with. On success STAMP is written; on a
finding the findings are printed and the exit status is 1. FILE receives
the files read, for the build to run the check again when one changes.
--self-test runs the check's own cases.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict
from itertools import repeat

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t
char32_t class const consteval constexpr constinit const_cast continue
co_await co_return co_yield decltype default delete do double dynamic_cast
else enum explicit export extern false final float for friend goto if inline
int long mutable namespace new noexcept not nullptr operator or override
private protected public register reinterpret_cast requires return short
signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while __attribute__ __restrict__ __extension__ __asm__
__restrict __inline __typeof__ __decltype
""".split())

# Names a call finds through its arguments without the file spelling them.
IMPLICIT = {"PrintTo", "swap", "begin", "end"}

# What is not code: directives, comments, literals (numbers too, whose digit
# separators are not quotes). Each branch starts with one character, for
# speed: a literal's prefix stays an identifier, a raw string is told by the
# R before its quote.
NOISE = re.compile(r"""
    (?P<dir>\#(?:[^\n\\]|\\.|\\\n)*)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<str>"(?<=R")(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"
           |"(?:[^"\\\n]|\\.)*"
           |'(?:[^'\\\n]|\\.)*')
  | (?P<num>\d(?<![\w.]\d)(?:[eEpP][+-]|'[0-9A-Za-z_]|[\w.])*|\.\d(?:[eEpP][+-]|'[0-9A-Za-z_]|[\w.])*)
""", re.X | re.S)

TOKEN = re.compile(r'[A-Za-z_]\w*|""|\d+|::|->|\.\.\.|[^\s\w]')

DIRECTIVE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\\\n', re.S)


def clean(text, directives=None):
    """The text with comments blanked, each literal a token "" (so that
    `extern "C"` stays recognisable) and each number 0, its lines kept; the
    directives are blanked too and, if a list is given, appended to it as
    (line, text)."""
    where = [0, 1]  # offset and line of the last match

    def replace(m):
        kind = m.lastgroup
        s = m.group(0)
        lines = s.count("\n")
        if kind == "dir":
            start = text.rfind("\n", 0, m.start()) + 1
            if text[start:m.start()].strip():
                return s  # not a directive: the # of a macro's body
            if directives is not None:
                where[1] += text.count("\n", where[0], m.start())
                where[0] = m.start()
                directives.append((where[1], s))
        if kind == "num":
            return " 0 "
        if kind == "str":
            return ' "" ' + "\n" * lines
        return " " + "\n" * lines

    return NOISE.sub(replace, text)


def lex(text):
    """The file's tokens as (text, line), and its preprocessor directives as
    (line, text)."""
    directives = []
    toks = []
    for line, code in enumerate(clean(text, directives).split("\n"), 1):
        toks.extend(zip(TOKEN.findall(code), repeat(line)))
    return toks, directives


# Words a declared name may follow in a statement: a type's last word.
TYPE_WORDS = {"auto", "bool", "char", "char8_t", "char16_t", "char32_t", "double", "float", "int", "long",
              "short", "signed", "unsigned", "void", "wchar_t", "typename", "class", "struct", "union", "enum"}
# What may follow a declared name.
DECL_NEXT = {"(", "{", "=", ";", "[", ",", ")", ":"}
# The tests whose bodies are members of their first argument's class.
FIXTURE_TESTS = {"TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}
CONTROL = {"for", "if", "while", "switch"}


def matches(toks):
    """The index of the bracket that closes or opens each bracket."""
    match = {}
    stack = []
    for k, (t, _) in enumerate(toks):
        if t in ("(", "[", "{"):
            stack.append(k)
        elif t in (")", "]", "}") and stack:
            j = stack.pop()
            match[j] = k
            match[k] = j
    return match


def last_declared(seg):
    """The name a declaration's tokens declare (its initializer left out),
    if they hold a type and a name."""
    depth = 0
    cut = []
    for t in seg:
        if t in ("(", "[", "{", "<"):
            if depth == 0 and t in ("(", "{") and cut and is_id(cut[-1]) and len(cut) > 1:
                break  # a direct initializer
            depth += 1
        elif t in (")", "]", "}", ">"):
            depth -= 1
        elif depth == 0 and t == "=":
            break
        cut.append(t)
    while cut and cut[-1] == "]":  # an array's bounds
        while cut and cut[-1] != "[":
            cut.pop()
        cut = cut[:-1]
    if len(cut) >= 2 and is_id(cut[-1]) and cut[-2] not in (".", "->", "::"):
        return cut[-1]
    return None


def split_top(toks, sep):
    """Splits tokens at the separators outside brackets (angle brackets
    after a name count)."""
    parts = [[]]
    depth = 0
    for k, t in enumerate(toks):
        if t in ("(", "[", "{") or t == "<" and k and is_id(toks[k - 1]):
            depth += 1
        elif t in (")", "]", "}") or t == ">" and depth:
            depth -= 1
        elif depth == 0 and t in sep:
            parts.append([])
            continue
        parts[-1].append(t)
    return parts


class Source:
    """What one file declares at namespace scope, and the names it spells."""

    def __init__(self, path):
        self.path = path
        self.rel = path
        self.decls = []        # (name, namespace path, line, kind, text)
        self.implicit = []     # (name, namespace path, line, parameter names)
        self.types = set()     # class, enum and alias names it declares
        self.directives = []   # (target, namespace path, line)
        self.macros = {}       # name -> line, defined and not undefined after
        self.early_macros = [] # (name, line) defined before an #include
        self.includes = []     # (quoted, header)
        self.qualified = defaultdict(set)  # name -> the namespaces or classes it is spelled in
        self.spelled = set()   # every identifier, directives included
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.toks, directives = lex(text)
        self.words = [t for t, _ in self.toks]
        self.read_directives(directives)
        self.class_members = defaultdict(set)  # class name -> member names
        self.class_bases = defaultdict(set)    # class name -> base class names
        self.uses = []         # (name, namespace path, whether called, classes whose members it may be)
        self.scan()
        self.pos = 0
        self.scope(())

    # -- scopes
    def brace(self, k, match):
        """What the brace at k opens: (namespace names or None, the names
        declared for the block, the class it is the body of, the classes
        whose members the block sees, the positions of declared names)."""
        toks = self.words
        # A namespace, or extern "C"?
        j = k - 1
        names = []
        while j >= 0 and (is_id(toks[j]) or toks[j] in ("::", ")", "]", "__attribute__")):
            if toks[j] in (")", "]"):
                j = match.get(j, j) - 1
                continue
            if toks[j] != "__attribute__":
                names.append(toks[j])
            j -= 1
        if j >= 0 and toks[j] == "namespace":
            return tuple(reversed(names)) or ("<anonymous>",), set(), None, (), ()
        if toks[k - 2:k] == ["extern", '""']:
            return (), set(), None, (), ()
        # The statement before the brace, groups skipped.
        j = k - 1
        span = []
        while j >= 0 and toks[j] not in (";", "{", "}"):
            if toks[j] in (")", "]") and j in match:
                span.append(j)
                j = match[j]
            span.append(j)
            j -= 1
        span.reverse()
        words = [toks[x] for x in span]
        for x, w in enumerate(words):
            if w in ("class", "struct", "union") and (x == 0 or words[x - 1] not in ("enum", "=", "(", ",")):
                name = next((v for v in words[x + 1:] if is_id(v) and v not in ("final", "alignas")), None)
                bases = set()
                if ":" in words[x + 1:]:
                    after = words[words.index(":", x + 1) + 1:]
                    bases = {v for y, v in enumerate(after) if is_id(v) and v not in ("public", "protected",
                             "private", "virtual") and (y + 1 == len(after) or after[y + 1] in (",", "<"))}
                if name:
                    self.class_bases[name] |= bases
                return None, set(), name, (), ()
            if w == "enum":
                # Unscoped enumerators belong to the enclosing block.
                return None, set(), None, (), ()
        if toks[k - 1] != ")" and not (toks[k - 1] in ("const", "noexcept", "override", "final", "mutable")
                                       or "->" in words):
            return None, set(), None, (), ()
        # A body after a parameter list or a control statement's parentheses.
        j = k - 1
        while j >= 0 and toks[j] != ")":
            j -= 1
        if j < 0 or j not in match:
            return None, set(), None, (), ()
        open_ = match[j]
        inner = list(range(open_ + 1, j))
        before = toks[open_ - 1] if open_ else ""
        if before == "constexpr" and open_ >= 2:
            before = toks[open_ - 2]
        declared = set()
        positions = []
        ctx = ()
        if before in FIXTURE_TESTS:
            first = toks[open_ + 1]
            return None, set(), None, (first,), ()
        if before in CONTROL:
            seg = [toks[x] for x in inner]
            head = split_top(seg, {";"})
            if before == "for" and len(head) == 1:
                head = [split_top(seg, {":"})[0]]
            elif len(head) == 1 and "=" not in seg:
                head = []
            for part in head[:1]:
                for decl in split_top(part, {","}):
                    name = last_declared(decl)
                    if name:
                        declared.add(name)
        elif before == "]" or before == "catch" or is_id(before) and open_ >= 2 and (
                is_id(toks[open_ - 2]) or toks[open_ - 2] in TYPE_WORDS | {">", "*", "&", "&&", "::", "~"}):
            for decl in split_top([toks[x] for x in inner], {","}):
                name = last_declared(decl)
                if name:
                    declared.add(name)
            if is_id(before) and toks[open_ - 2] == "::" and open_ >= 3 and is_id(toks[open_ - 3]):
                ctx = (toks[open_ - 3],)  # a member defined outside its class
        positions = tuple(x for x in inner if toks[x] in declared)
        return None, declared, None, ctx, positions

    def template_spans(self, match):
        """The template parameters each template declaration declares, and
        the tokens they are in scope for: [(first, last, names)]."""
        toks = self.words
        n = len(toks)
        spans = []
        for k in range(n - 1):
            if toks[k] != "template" or toks[k + 1] != "<":
                continue
            # The parameter list (comparisons only inside parentheses).
            x = k + 1
            nest = 0
            while x < n:
                if toks[x] in ("(", "[", "{") and x in match:
                    x = match[x]
                elif toks[x] == "<":
                    nest += 1
                elif toks[x] == ">":
                    nest -= 1
                    if nest == 0:
                        break
                x += 1
            names = set()
            for seg in split_top(toks[k + 2:x], {","}):
                seg = [t for t in seg if t != "..."]
                if seg and seg[0] in ("class", "typename"):
                    if len(seg) > 1 and is_id(seg[1]):
                        names.add(seg[1])
                else:
                    name = last_declared(seg)
                    if name:
                        names.add(name)
            # The declaration it heads: to its semicolon, or its body's end.
            y = x + 1
            while y < n and toks[y] not in (";", "{", "}"):
                y = match.get(y, y) + 1 if toks[y] in ("(", "[") else y + 1
            if y < n and toks[y] == "{":
                y = match.get(y, y)
            if names:
                spans.append((k, y, names))
        return spans

    def scan(self):
        """Follows the braces: namespaces, classes and blocks with what
        they declare, and records each name the file spells that lookup
        looks for at namespace scope (not a member access, a qualified
        name, a declaration, or a name a block, class or template
        declares)."""
        toks = self.words
        match = self.match = matches(self.toks)
        n = len(toks)
        spans = self.template_spans(match)

        def frame(ns=(), names=None, klass=None, ctx=()):
            return {"ns": ns, "names": names, "class": klass, "ctx": ctx, "parens": 0, "decl": False}

        frames = [frame()]
        path = ()
        skip = set()
        for k, t in enumerate(toks):
            if t == "{":
                ns, declared, klass, ctx, positions = self.brace(k, match)
                skip.update(positions)
                if ns is not None:
                    frames.append(frame(ns))
                    path = path + ns
                else:
                    frames.append(frame((), set(declared), klass, ctx))
                continue
            if t == "}":
                if len(frames) > 1:
                    f = frames.pop()
                    path = path[:len(path) - len(f["ns"])]
                    if f["class"]:
                        self.class_members[f["class"]] |= f["names"]
                continue
            f = frames[-1]
            if t in ("(", "["):
                f["parens"] += 1
            elif t in (")", "]"):
                f["parens"] -= 1
            elif t == ";" and f["parens"] <= 0:
                f["decl"] = False
            if not is_id(t):
                continue
            self.spelled.add(t)
            if k in skip:
                continue
            prev = toks[k - 1] if k else ""
            nxt = toks[k + 1] if k + 1 < n else ""
            if prev in (".", "->"):
                continue
            if prev == "::" and k >= 2 and is_id(toks[k - 2]):
                self.qualified[t].add(toks[k - 2])
                continue
            if prev == "[" and k >= 2 and (toks[k - 2] == "auto" or toks[k - 2] in ("&", "&&") and toks[k - 3] == "auto"):
                # A structured binding: the names up to the bracket.
                x = k
                while x < n and toks[x] != "]":
                    if is_id(toks[x]):
                        skip.add(x)
                        if f["names"] is not None:
                            f["names"].add(toks[x])
                    x += 1
                continue
            if nxt in DECL_NEXT and self.declares(k, f):
                if f["names"] is not None:
                    f["names"].add(t)  # declared in a block or class
                    if f["parens"] == 0:
                        f["decl"] = True
                continue  # at namespace scope: a declaration the parser records
            if any(g["names"] is not None and t in g["names"] for g in frames):
                continue
            if any(a <= k <= b and t in names for a, b, names in spans):
                continue
            ctx = tuple(c for g in frames for c in ((g["class"],) if g["class"] else ()) + g["ctx"])
            self.uses.append((t, path, nxt == "(", ctx))

    def declares(self, k, f):
        """Whether the name at k, which a declarator's follower follows, is
        declared there: after a type (a name or a type word), after another
        declarator of the statement, or after a pointer or reference to a
        type that starts a statement (in a class, to a type at all)."""
        toks = self.words
        prev = toks[k - 1]
        if is_id(prev) or prev in TYPE_WORDS:
            return True
        if prev == "," and f["decl"] and f["parens"] == 0:
            return True
        if prev not in (">", "*", "&", "&&"):
            return False
        if f["class"] is not None and f["parens"] == 0:
            return True
        # Back over the type to the start of the statement.
        x = k - 1
        while x >= 0 and toks[x] in ("*", "&", "&&", "const", "volatile"):
            x -= 1
        depth = 0
        while x >= 0:
            t = toks[x]
            if t == ">":
                depth += 1
            elif t == "<":
                depth -= 1
                if depth < 0:
                    return False
            elif depth == 0 and not (is_id(t) or t in TYPE_WORDS or t in ("::", "const", "volatile")):
                break
            x -= 1
        return x < 0 or toks[x] in (";", "{", "}")

    # -- preprocessor
    def read_directives(self, directives):
        # (A table included where it is used is read again each time.)
        last_include = max((ln for ln, d in directives
                            if re.match(r"\s*#\s*include\b", d) and not re.search(r"\.inc\W*$", d)), default=0)
        for ln, d in directives:
            m = re.match(r"\s*#\s*(\w+)\s*(.*)", d, re.S)
            if not m:
                continue
            what, rest = m.group(1), m.group(2)
            if what == "include":
                q = re.match(r'\s*(?:"([^"]+)"|<([^>]+)>)', rest)
                if q:
                    self.includes.append((q.group(1) is not None, q.group(1) or q.group(2)))
                continue
            rest = DIRECTIVE_NOISE.sub(" ", rest)
            words = [t for t in re.findall(r"[A-Za-z_]\w*", rest) if t not in KEYWORDS]
            if what == "define":
                name = words[0]
                self.macros[name] = ln
                if ln < last_include:
                    self.early_macros.append((name, ln))
                self.spelled.update(words[1:])
            elif what == "undef":
                self.macros.pop(words[0], None)
            elif what not in ("pragma", "error", "warning", "line"):
                self.spelled.update(w for w in words if w != "defined")

    # -- tokens
    def tok(self, k=0):
        p = self.pos + k
        return self.toks[p][0] if p < len(self.toks) else ""

    def line(self):
        p = min(self.pos, len(self.toks) - 1)
        return self.toks[p][1] if p >= 0 else 0

    def skip_group(self):
        """Skips the bracketed group that starts at pos."""
        self.pos = self.match.get(self.pos, len(self.toks) - 1) + 1

    def skip_angles(self):
        """Skips the template argument list that starts at pos."""
        depth = 0
        while self.pos < len(self.toks):
            t = self.tok()
            if t in ("(", "[", "{"):
                self.skip_group()
                continue
            if t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
                if depth == 0:
                    self.pos += 1
                    return
            elif t in (";", "}"):
                return
            self.pos += 1

    def text(self, start):
        return " ".join(t for t, _ in self.toks[start:self.pos])

    # -- namespace scope
    def scope(self, path):
        while self.pos < len(self.toks):
            t = self.tok()
            if t == "}":
                self.pos += 1
                return
            if t == ";":
                self.pos += 1
                continue
            if t == "namespace":
                self.namespace(path)
                continue
            if t == "extern" and self.tok(1) == '""' and self.tok(2) == "{":
                self.pos += 3
                self.scope(path)
                continue
            if t == "inline" and self.tok(1) == "namespace":
                self.pos += 1
                continue
            if t == "using":
                self.using(path)
                continue
            if t in ("static_assert", "asm") and self.tok(1) == "(":
                self.pos += 1
                self.skip_group()
                continue
            if re.fullmatch(r"[A-Z][A-Z0-9_]*", t) and self.tok(1) == "(":
                # A macro's use at namespace scope (a test, a suite's
                # instantiation): its arguments and body are not declarations.
                self.pos += 1
                self.skip_group()
                if self.tok() == "{":
                    self.skip_group()
                continue
            self.declaration(path)

    def namespace(self, path):
        self.pos += 1
        names = []
        while is_id(self.tok()) or self.tok() in ("::", "__attribute__", "["):
            if self.tok() == "__attribute__" or self.tok() == "[":
                self.pos += self.tok() == "__attribute__"
                if self.tok() in ("(", "["):
                    self.skip_group()
                continue
            names.append(self.tok())
            self.pos += 1
            if self.tok() == "::":
                self.pos += 1
        if self.tok() == "=":
            start = self.pos
            self.until_semicolon()
            self.decls.append((names[0], path, self.line(), "namespace alias", self.text(start)))
            return
        if self.tok() != "{":
            self.until_semicolon()
            return
        self.pos += 1
        self.scope(path + tuple(names or ["<anonymous>"]))

    def using(self, path):
        ln = self.line()
        self.pos += 1
        if self.tok() == "namespace":
            self.pos += 1
            start = self.pos
            while self.tok() not in (";", ""):
                self.pos += 1
            target = "".join(t for t, _ in self.toks[start:self.pos]).lstrip(":")
            self.pos += 1
            self.directives.append((target, path, ln))
            return
        if is_id(self.tok()) and self.tok(1) == "=":
            name = self.tok()
            self.pos += 2
            start = self.pos
            self.until_semicolon()
            self.decls.append((name, path, ln, "alias", self.text(start)))
            self.types.add(name)
            return
        # A using-declaration declares the last name it spells.
        start = self.pos
        while self.tok() not in (";", ""):
            self.pos += 1
        target = [t for t, _ in self.toks[start:self.pos] if t != "typename"]
        self.pos += 1
        if target and is_id(target[-1]):
            self.decls.append((target[-1], path, ln, "using-declaration", "".join(target).lstrip(":")))

    def until_semicolon(self):
        while self.pos < len(self.toks) and self.tok() != ";":
            if self.tok() in ("(", "[", "{"):
                self.skip_group()
            else:
                self.pos += 1
        self.pos += 1

    def declaration(self, path):
        """One declaration at namespace scope: records the names it declares
        and moves past it (its ';' or its function body)."""
        ln = self.line()
        specialization = False
        typedef = self.tok() == "typedef"
        while self.tok() == "template":
            self.pos += 1
            if self.tok() == "<":
                specialization = self.tok(1) == ">"
                self.skip_angles()
        seen_eq = False      # an initializer has begun
        seen_params = False  # a declarator's parameter list has been read
        names = []           # declarator names of this declaration
        params = []          # identifiers of the first parameter list
        op = None
        prev = ""
        prev2 = ""
        key = None           # class, struct, union or enum before a body
        while self.pos < len(self.toks):
            t = self.tok()
            if t == ";":
                self.pos += 1
                break
            if t == "," and not seen_params or t == "," and seen_eq:
                seen_eq = False
                seen_params = False
                prev2, prev = prev, t
                self.pos += 1
                continue
            if t == "=" and not seen_eq:
                if is_id(prev) and prev not in KEYWORDS and prev2 not in ("::", ".", "->") and not seen_params:
                    names.append((prev, "variable"))
                seen_eq = True
                self.pos += 1
                prev2, prev = prev, t
                continue
            if seen_eq:
                # The initializer: expressions, lambdas, braces.
                if t in ("(", "[", "{"):
                    self.skip_group()
                    prev2, prev = prev, ")"
                else:
                    self.pos += 1
                    prev2, prev = prev, t
                continue
            if t == "operator":
                j = self.pos + 1
                sym = []
                while j < len(self.toks) and self.toks[j][0] != "(" or (j == self.pos + 1 and self.toks[j][0] == "("):
                    sym.append(self.toks[j][0])
                    j += 1
                    if sym == ["("] and j < len(self.toks) and self.toks[j][0] == ")":
                        sym.append(")")
                        j += 1
                        break
                op = "operator" + "".join(sym)
                self.pos = j
                prev2, prev = prev, "operator"
                continue
            if t in ("class", "struct", "union", "enum") and key is None and not seen_params:
                key = t
                self.pos += 1
                if t == "enum" and self.tok() in ("class", "struct"):
                    key = "enum class"
                    self.pos += 1
                while self.tok() in ("[[", "alignas", "__attribute__") or self.tok() == "[" and self.tok(1) == "[":
                    if self.tok() == "[":
                        self.skip_group()
                    else:
                        self.pos += 1
                        if self.tok() == "(":
                            self.skip_group()
                if is_id(self.tok()) and self.tok() not in KEYWORDS:
                    name = self.tok()
                    if self.tok(1) == "::":
                        key = "qualified"
                    elif not specialization and self.tok(1) != "<":
                        names.append((name, key))
                        self.types.add(name)
                    prev2, prev = prev, name
                    self.pos += 1
                continue
            if t == "<" and not seen_params and (is_id(prev) and prev not in KEYWORDS or prev == "operator"):
                self.skip_angles()
                prev2, prev = prev, ">"
                continue
            if t == "(":
                if seen_params:
                    self.skip_group()
                    prev2, prev = prev, ")"
                    continue
                if prev in KEYWORDS and prev not in ("operator",) or prev in ("]",):
                    if prev in ("decltype", "alignas", "__attribute__", "noexcept", "sizeof", "alignof", "requires",
                                "throw", "__asm__", "asm", "]"):
                        self.skip_group()
                        prev2, prev = prev, ")"
                        continue
                    # void (*f)(int): the name is inside the group.
                    start = self.pos
                    self.skip_group()
                    inner = [x for x, _ in self.toks[start:self.pos] if is_id(x) and x not in KEYWORDS]
                    if inner:
                        names.append((inner[-1], "variable"))
                    seen_params = True
                    prev2, prev = prev, ")"
                    continue
                if op is not None:
                    start = self.pos
                    self.skip_group()
                    params = [x for x, _ in self.toks[start:self.pos] if is_id(x)]
                    names.append((op, "operator"))
                    op = None
                elif is_id(prev) and prev2 not in ("::", "~"):
                    start = self.pos
                    self.skip_group()
                    params = [x for x, _ in self.toks[start:self.pos] if is_id(x)]
                    names.append((prev, "function"))
                else:
                    self.skip_group()
                seen_params = True
                prev2, prev = prev, ")"
                continue
            if t == "[":
                if self.tok(1) == "[":  # an attribute
                    self.skip_group()
                    continue
                if is_id(prev) and prev not in KEYWORDS and not seen_params and prev2 not in ("::",):
                    names.append((prev, "variable"))
                    seen_params = True
                self.skip_group()
                prev2, prev = prev, "]"
                continue
            if t == "{":
                if key in ("class", "struct", "union", "enum", "enum class", "qualified") and not seen_params:
                    start = self.pos
                    self.skip_group()
                    if key == "enum":
                        self.enumerators(start, path)
                    key = "body"
                    prev2, prev = prev, "}"
                    continue
                if seen_params:
                    # A function's body ends the declaration.
                    self.skip_group()
                    break
                # A variable's braced initializer.
                if is_id(prev) and prev not in KEYWORDS and prev2 not in ("::",):
                    names.append((prev, "variable"))
                self.skip_group()
                seen_eq = True
                prev2, prev = prev, "}"
                continue
            if t == "}":
                return  # the end of the enclosing scope: leave it to scope()
            if t == "->" and seen_params:
                self.pos += 1
                prev2, prev = prev, t
                continue
            self.pos += 1
            prev2, prev = prev, t
        else:
            return
        if not seen_eq and not seen_params and is_id(prev) and prev not in KEYWORDS and prev2 not in ("::",):
            # int x; struct S {} s;
            if not names or names[-1][0] != prev:
                names.append((prev, "variable"))
        for name, kind in names:
            if typedef and kind in ("variable", "function"):
                kind = "typedef"
                self.types.add(name)
            if kind == "operator" or name in IMPLICIT:
                self.implicit.append((name, path, ln, params))
            else:
                self.decls.append((name, path, ln, kind, ""))

    def enumerators(self, start, path):
        depth = 0
        expect = True
        for t, ln in self.toks[start + 1:self.pos - 1]:
            if t in ("(", "[", "{"):
                depth += 1
            elif t in (")", "]", "}"):
                depth -= 1
            elif depth == 0 and t == ",":
                expect = True
            elif depth == 0 and expect and is_id(t):
                self.decls.append((t, path, ln, "enumerator", ""))
                expect = False
            elif depth == 0 and t == "=":
                expect = False


def is_id(t, _first=set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")):
    return bool(t) and t[0] in _first and t not in KEYWORDS


def named(path):
    return [p for p in path if p != "<anonymous>"]


def where(path):
    if named(path):
        return "in namespace " + "::".join(named(path))
    return "in the anonymous namespace" if path else "at file scope"


# Namespaces whose only names are literal suffixes, spelled as literals.
LITERAL_NAMESPACES = re.compile(r"std::(?:literals::)?\w*literals|std::literals")


def category(kind):
    """What a declaration is to lookup: a function (whose overloads add up),
    a class (which a variable or function of its name in the same scope
    hides), a variable (or enumerator) or a type name."""
    if kind in ("function", "operator"):
        return "function"
    if kind in ("class", "struct", "union", "enum", "enum class"):
        return "class"
    if kind in ("variable", "enumerator"):
        return "variable"
    return "type"


class Checker:
    def __init__(self, dirs, cxx, common_headers=()):
        self.dirs = dirs
        self.cxx = cxx
        self.common_headers = set(common_headers)
        self.root = None  # what the paths it reports are relative to
        self.sources = {}
        self.closures = {}
        self.system_headers = set()
        self.system_sets = {}
        self.use_cache = {}
        self.system = set()
        self.kinds = defaultdict(set)

    def source(self, path):
        s = self.sources.get(path)
        if s is None:
            s = self.sources[path] = Source(path)
            if self.root:
                s.rel = os.path.relpath(path, self.root)
        return s

    def resolve(self, including, quoted, name):
        first = [os.path.dirname(including)] if quoted else []
        for d in first + self.dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None

    def closure(self, path):
        """The file and the project headers it includes, directly or not."""
        if path in self.closures:
            return self.closures[path]
        seen = [path]
        system = set()
        k = 0
        while k < len(seen):
            s = self.source(seen[k])
            for quoted, name in s.includes:
                p = self.resolve(s.path, quoted, name)
                if p is None:
                    system.add(name)
                elif p not in seen and not p.endswith(".inc"):
                    seen.append(p)
            k += 1
        self.system_headers |= system
        self.system_sets[path] = system
        self.closures[path] = [self.source(p) for p in seen]
        return self.closures[path]

    def system_names(self, first, then):
        """The names the system headers declare at namespace scope, or may:
        each identifier at namespace scope, outside parentheses and
        template parameters, that a parenthesis, semicolon, equals sign,
        bracket, brace or comma follows, or a class key precedes (bodies of
        classes and functions are skipped). Those of the first headers, and
        those the others add."""
        if not self.cxx or not then:
            return set(), set()
        marker = "check_batches_between_the_headers"
        text = "".join("#if __has_include(<%s>)\n#include <%s>\n#endif\n" % (h, h) for h in sorted(first))
        text += "int %s;\n" % marker
        text += "".join("#if __has_include(<%s>)\n#include <%s>\n#endif\n" % (h, h) for h in sorted(then))
        out = subprocess.run([self.cxx, "-std=c++20", "-E", "-P", "-x", "c++", "-"],
                             input=text, capture_output=True, text=True, check=True).stdout
        toks = TOKEN.findall(clean(out)) + [";"]
        names = set()
        common = set()
        open_scopes = []  # per brace: whether a namespace's or extern "C"'s
        depth = 0         # of parentheses and brackets
        n = len(toks)
        k = 0
        while k < n:
            t = toks[k]
            if t == "{":
                j = k - 1
                nest = 0
                while j >= 0 and (nest or toks[j] not in (";", "{", "}", "namespace")):
                    nest += toks[j] == ")"
                    nest -= toks[j] == "("
                    j -= 1
                scope = j >= 0 and toks[j] == "namespace" or toks[k - 2:k] == ["extern", '""']
                open_scopes.append(scope and depth == 0 and all(open_scopes))
                depth = 0
            elif t == "}":
                if open_scopes:
                    open_scopes.pop()
                depth = 0
            elif t == ";":
                depth = 0
            elif not all(open_scopes):
                pass
            elif t == "template" and toks[k + 1] == "<":
                # Its parameters (comparisons inside parentheses).
                nest = 0
                parens = 0
                k += 1
                while k < n and toks[k] not in (";", "{", "}"):
                    parens += toks[k] == "("
                    parens -= toks[k] == ")"
                    if not parens:
                        nest += toks[k] == "<"
                        nest -= toks[k] == ">"
                        if nest == 0:
                            break
                    k += 1
            elif t in ("(", "["):
                depth += 1
            elif t in (")", "]"):
                depth -= 1
            elif t == marker:
                common, names = names, set()
            elif depth == 0 and is_id(t) and toks[k - 1] not in (".", "->", "::"):
                if toks[k + 1] in ("(", ";", "=", "[", "{", ",") or \
                        toks[k - 1] in ("struct", "class", "union", "enum", "namespace"):
                    names.add(t)
            k += 1
        return common, names

    def run(self, batches):
        """The findings for the batches ({name: [path]})."""
        for files in batches.values():
            for f in files:
                self.closure(f)
        common, more = self.system_names(self.common_headers, self.system_headers)
        self.system = common | more
        self.system_extra = more - common
        # The kinds of declaration each name has in each namespace of the
        # project ("" the global and the anonymous one).
        for s in self.sources.values():
            for name, path, _, kind, _ in s.decls:
                self.kinds[("::".join(named(path)), name)].add(kind)
        findings = []
        for batch in sorted(batches):
            files = [self.source(p) for p in batches[batch]]
            if len(files) < 2:
                continue
            for a in files:
                findings += self.alone(a, batch)
                for b in files:
                    if b is not a:
                        findings += self.pair(a, b, batch)
        return findings

    def category(self, kind, text):
        """The category of a declaration; a using-declaration has that of
        what it names (a function, if the project does not declare it)."""
        if kind != "using-declaration":
            return category(kind)
        ns, _, name = text.rpartition("::")
        kinds = {category(k) for k in self.kinds.get((ns, name), ())}
        return "function" if not kinds or "function" in kinds else kinds.pop()

    def alone(self, a, batch):
        """What file A, in a batch, can change about itself or reach in any
        other file unspelled."""
        out = []
        for name, line in a.early_macros:
            out.append(f"{a.rel}:{line}: macro {name} is defined before an #include: in batch {batch} "
                       "a file before it may have read that header already, without it")
        for name, path, line, params in a.implicit:
            if not any(p in a.types for p in params):
                out.append(f"{a.rel}:{line}: {name} {where(path)} takes no type of this file's own: calls "
                           f"in the other files of batch {batch} may find it through their arguments")
        return out

    def pair(self, a, b, batch):
        """What file A, batched with file B, can change in what B means."""
        out = []
        closure = self.closure(b.path)
        spelled = set().union(*(s.spelled for s in closure))
        # The declarations B sees alone: name -> [(path, category, origin)].
        alone = defaultdict(list)
        alone_directives = []
        b_classes = set()
        for s in closure:
            for name, path, _, kind, text in s.decls:
                alone[name].append((path, self.category(kind, text), "alone"))
                if s is b and category(kind) == "class":
                    b_classes.add(path)
            for name, path, *_ in s.implicit:
                alone[name].append((path, "function", "alone"))
            alone_directives += [(t, p, "alone") for t, p, _ in s.directives]
        # What A adds: its declarations, and what its using-directives
        # nominate (B alone not nominating it for all its code).
        added = defaultdict(list)
        for name, path, line, kind, text in a.decls:
            if kind in ("using-declaration", "alias", "namespace alias") and \
                    any(d[0] == name and d[3] == kind and d[4] == text for d in b.decls):
                continue  # the same entity B declares alike
            added[name].append((path, self.category(kind, text), (a, line, kind, path, text)))
        # The project's headers A includes and B does not: what they declare
        # and nominate reaches B as what A does.
        b_paths = {s.path for s in closure}
        a_directives = []
        directives = [(t, p, line, a) for t, p, line in a.directives]
        for h in self.closure(a.path)[1:]:
            if h.path not in b_paths:
                directives += [(t, p, line, h) for t, p, line in h.directives]
                for name, path, line, kind, text in h.decls:
                    added[name].append((path, self.category(kind, text), (h, line, kind, path, text)))
        for target, path, line, by in directives:
            if LITERAL_NAMESPACES.fullmatch(target) or \
                    any(t == target and not named(p) for t, p, _ in alone_directives):
                continue
            if not any(t == target for t, _ in self.kinds):
                out.append(f"{by.rel}:{line}: using namespace {target} {where(path)} reaches {b.rel}, "
                           f"which does not have it (batch {batch})")
                continue
            origin = (by, line, "using namespace", target, "")
            a_directives.append((target, path, origin))
            for (t, name), kinds in self.kinds.items():
                if t == target:
                    cats = {category(k) for k in kinds}
                    added[name].append((tuple(target.split("::")),
                                        "function" if "function" in cats else cats.pop(), origin))
        reported = set()
        for name, uses in sorted(self.uses(b).items()):
            if name not in added:
                continue
            base = alone.get(name, [])
            if name in self.system:
                base = base + [((), "function", "alone")]
            for path, call in sorted(uses):
                _, found_alone = self.lookup(path, base, alone_directives)
                if not found_alone:
                    continue  # B alone finds no declaration at namespace scope
                _, hits = self.lookup(path, base + added[name], alone_directives + a_directives)
                from_a = [(cat, origin) for cat, origin, _ in hits if origin != "alone"]
                at_scope = [cat for cat, origin, _ in hits if origin == "alone"]
                alone_ns = {ns for _, _, ns in found_alone}
                if from_a and all(o[2] == "using-declaration" and o[4].rpartition("::")[0] in alone_ns
                                  for _, o in from_a) and len(alone_ns) == 1:
                    continue  # A names the very declarations B finds alone
                culprit = None
                if any(cat == "function" for cat, _ in from_a):
                    culprit = from_a[0][1]  # joins B's overload set, or hides it
                elif from_a and not at_scope:
                    culprit = from_a[0][1]  # hides what B finds further out
                elif any(cat == "variable" for cat, _ in from_a) and all(c == "class" for c in at_scope):
                    culprit = from_a[0][1]  # a variable hides a class
                elif call:
                    # Argument-dependent lookup adds the functions A
                    # declares (using-directives do not count there)
                    # whatever ordinary lookup found: from the namespaces
                    # of the arguments' types (the global one, those B or
                    # its headers name, the unnamed one if B declares
                    # classes in it; not those only A names).
                    for q, cat, origin in added[name]:
                        if cat == "function" and origin[2] != "using namespace" and (
                                q == () or named(q) and all(n in spelled for n in named(q)) or
                                q == ("<anonymous>",) and ("<anonymous>",) in b_classes):
                            culprit = origin
                            break
                if culprit is None or culprit[:2] in reported:
                    continue
                reported.add(culprit[:2])
                what = f"using namespace {culprit[3]}" if culprit[2] == "using namespace" else \
                    f"{culprit[2]} {name} {where(culprit[3])}"
                via = "" if culprit[0] is a else f", which {a.rel} includes,"
                out.append(f"{culprit[0].rel}:{culprit[1]}: {what}{via} reaches {b.rel}, where {name} "
                           f"alone means another declaration (batch {batch})")
        # A qualified name of B's finds what A declares in that namespace
        # too: a function joins the overload set (anything else beside B's
        # would not compile).
        for name, quals in sorted(b.qualified.items()):
            for q, cat, origin in added.get(name, ()):
                if cat == "function" and named(q) and named(q)[-1] in quals and \
                        origin[2] != "using namespace" and origin[:2] not in reported and \
                        any(named(p) == named(q) for p, _, _ in alone.get(name, ())):
                    reported.add(origin[:2])
                    via = "" if origin[0] is a else f", which {a.rel} includes,"
                    out.append(f"{origin[0].rel}:{origin[1]}: {origin[2]} {name} {where(q)}{via} reaches "
                               f"{b.rel}, which calls {'::'.join(named(q))}::{name} (batch {batch})")
        # The system headers A includes and B does not may declare more
        # functions of a name B calls where lookup reaches the global
        # namespace (those every file gets, with the precompiled header, it
        # sees alone).
        extra = self.system_sets[a.path] - self.system_sets[b.path] - self.common_headers
        if extra:
            for name, uses in sorted(self.uses(b).items()):
                if name not in self.system_extra:
                    continue
                base = alone.get(name, [])
                for path, call in sorted(uses):
                    scope, found = self.lookup(path, base, alone_directives)
                    if call and scope == () and any(cat == "function" for cat, _, _ in found):
                        out.append(f"{a.rel}: includes <{'>, <'.join(sorted(extra))}>, which {b.rel} does not "
                                   f"and which may declare a {name} that {b.rel} calls (batch {batch})")
                        break
        for name, line in a.macros.items():
            if name in spelled or name in b.macros:
                out.append(f"{a.rel}:{line}: macro {name} stays defined and is spelled by {b.rel} "
                           f"or its headers (batch {batch})")
        return out

    def uses(self, b):
        """The names B spells that lookup looks for at namespace scope:
        name -> {(namespace path, whether called)}; a name of a member of
        the class whose member function (or test body) spells it is left
        out."""
        if b.path in self.use_cache:
            return self.use_cache[b.path]
        members = defaultdict(set)
        bases = defaultdict(set)
        for s in self.closure(b.path):
            for c, names in s.class_members.items():
                members[c] |= names
            for c, names in s.class_bases.items():
                bases[c] |= names

        def has(c, name, seen):
            if c in seen:
                return False
            seen.add(c)
            return name in members[c] or any(has(x, name, seen) for x in bases[c])

        out = defaultdict(set)
        for name, path, call, ctx in b.uses:
            if not any(has(c, name, set()) for c in ctx):
                out[name].add((path, call))
        self.use_cache[b.path] = out
        return out

    @staticmethod
    def lookup(path, entries, directives):
        """Where unqualified lookup from the namespace path stops: (scope,
        [(category, origin, namespace)] found there). Each scope from the
        innermost outwards holds what is declared in it or in its unnamed
        namespace, and what the using-directives that apply to the path
        nominate into it."""
        for i in range(len(path), -1, -1):
            scope = path[:i]
            hits = [(cat, origin, "::".join(named(q))) for q, cat, origin in entries
                    if q == scope or q == scope + ("<anonymous>",)]
            nominated = set()
            for target, at, by in directives:
                d = named(at)
                if named(path)[:len(d)] != d:
                    continue  # a directive in a namespace the path is not in
                t = target.split("::")
                level = []
                for x, y in zip(d, t):
                    if x != y:
                        break
                    level.append(x)
                if tuple(level) != scope or target in nominated:
                    continue  # not into this scope, or nominated already
                nominated.add(target)
                # A directive of B's nominates what B sees alone, and what A
                # itself declares in that namespace.
                for q, cat, origin in entries:
                    if named(q) == t:
                        mine = by != "alone" or origin != "alone" and origin[2] != "using namespace"
                        hits.append((cat, (by if by != "alone" else origin) if mine else "alone", target))
            if hits:
                return scope, hits
        return None, []


# The check's own cases: a shared header, two files batched together, and
# what the check must report (in either order of the two), or None.
CASES = [
    ("a file's helper hides the header's helper another file calls",
     "struct S {};\nnamespace h { inline int W(const S&) { return 1; } }\n",
     "namespace { int W(const S&) { return 2; } }\nint a() { return W(S{}); }\n",
     "using namespace h;\nnamespace { int b() { return W(S{}); } }\n",
     "a_test.cpp:2: function W in the anonymous namespace reaches b_test.cpp"),
    ("two files' helpers overload each other",
     "",
     "namespace { int Fill(int) { return 0; } }\n",
     "namespace { int Fill(double) { return 1; }\nint b() { return Fill(1); } }\n",
     "a_test.cpp:2: function Fill in the anonymous namespace reaches b_test.cpp"),
    ("a file's variable hides the header's constant",
     "const int kBlock = 4096;\n",
     "namespace { const int kBlock = 512; }\n",
     "namespace { int b() { return kBlock; } }\n",
     "a_test.cpp:2: variable kBlock in the anonymous namespace reaches b_test.cpp"),
    ("a file's using-directive joins a function to another file's call",
     "namespace h { inline int Sum(long) { return 1; } }\ninline int Sum(int) { return 2; }\n",
     "using namespace h;\n",
     "int b() { return Sum(1L); }\n",
     "a_test.cpp:2: using namespace h reaches b_test.cpp, where Sum"),
    ("a file's macro stays defined",
     "",
     "#define LIMIT 3\n",
     "int b(int LIMIT) { return LIMIT; }\n",
     "a_test.cpp:2: macro LIMIT stays defined"),
    ("a header only one file includes adds an overload to another file's call",
     "namespace h { inline int Sum(long) { return 1; } }\n",
     '#include "a.h"\n',
     "using namespace h;\nint b() { return Sum(1); }\n",
     "a.h:2: function Sum at file scope, which a_test.cpp includes, reaches b_test.cpp",
     "#pragma once\ninline int Sum(int) { return 2; }\n"),
    ("a file adds an overload to the header's namespace, which another file calls by name",
     "namespace h { inline int Half(long v) { return v / 2; } }\n",
     "namespace h { inline int Half(int v) { return v >> 1; } }\n",
     "int b() { return h::Half(3); }\n",
     "a_test.cpp:2: function Half in namespace h reaches b_test.cpp"),
    ("a file's helper in a namespace of its own",
     "struct S {};\nnamespace h { inline int W(const S&) { return 1; } }\n",
     "namespace a_test {\nnamespace { int W(const S&) { return 2; } }\nint a() { return W(S{}); }\n}\n",
     "using namespace h;\nnamespace { int b() { return W(S{}); } }\n", None),
    ("another file's local of the helper's name",
     "",
     "namespace { int text() { return 0; } }\n",
     "int b() { int text = 1; return text; }\n", None),
    ("both files name the header's type alike",
     "namespace h { using Bytes = int; }\n",
     "namespace { using h::Bytes; }\n",
     "using namespace h;\nBytes b;\n", None),
    ("another file's template parameter, pointer and fixture member of the helpers' names",
     "inline int T(double) { return 1; }\ninline int set(int) { return 0; }\n"
     "inline int count(int) { return 0; }\nstruct Fixture { int count = 0; };\n",
     "namespace { int T(int) { return 0; }\nint set(long) { return 1; }\nint count(long) { return 1; } }\n",
     "template <class T> T twice(T x) { return x + x; }\n"
     "int b() { void* set[2] = {}; return set[1] != nullptr; }\n"
     "TEST_F(Fixture, Counts) { count++; }\n", None),
]


def self_test():
    """Runs the cases; returns the number that went wrong."""
    import tempfile
    wrong = 0
    with tempfile.TemporaryDirectory() as tmp:
        for k, (what, header, a_text, b_text, expected, *a_header) in enumerate(CASES):
            folder = os.path.join(tmp, str(k))
            os.mkdir(folder)
            if a_header:
                with open(os.path.join(folder, "a.h"), "w", encoding="utf-8") as f:
                    f.write(a_header[0])
            paths = []
            for name, text in (("h.h", header), ("a_test.cpp", a_text), ("b_test.cpp", b_text)):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(('#include "h.h"\n' if name != "h.h" else "#pragma once\n") + text)
                paths.append(os.path.join(folder, name))
            for order in (paths[1:], paths[2:0:-1]):
                checker = Checker([folder], None)
                for p in order + [os.path.join(folder, "a.h")] * bool(a_header):
                    checker.source(p).rel = os.path.basename(p)
                found = checker.run({"batch": order})
                if not (any(expected in x for x in found) if expected else not found):
                    wrong += 1
                    print(f"check_batches: case '{what}' (order {', '.join(map(os.path.basename, order))}): "
                          f"expected {expected or 'no finding'}, found:" + "".join("\n  " + x for x in found))
    if not wrong:
        print(f"check_batches: {len(CASES)} cases as expected, in both orders")
    return wrong


def main(argv):
    args = argv[1:]
    if args == ["--self-test"]:
        return 1 if self_test() else 0
    cxx = None
    dirs = []
    depfile = None
    common = []
    while args and args[0].startswith("-"):
        opt = args.pop(0)
        if opt == "--cxx":
            cxx = args.pop(0)
        elif opt == "-I":
            dirs.append(os.path.abspath(args.pop(0)))
        elif opt == "--depfile":
            depfile = args.pop(0)
        elif opt == "--common":
            common = [h.strip("<>") for h in args.pop(0).split(",") if h]
        else:
            sys.stderr.write(__doc__)
            return 2
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    stamp = args[0]
    batches = defaultdict(list)
    for manifest in args[1:]:
        with open(manifest, encoding="utf-8") as f:
            for row in f:
                row = row.rstrip("\n")
                if row:
                    batch, path = row.split("\t", 1)
                    batches[batch].append(os.path.abspath(path))
    checker = Checker(dirs, cxx, common)
    paths = [p for ps in batches.values() for p in ps]
    checker.root = os.path.commonpath(paths + dirs) if paths else None
    findings = checker.run(batches)
    if depfile:
        # What was read: a change to any of them runs the check again.
        with open(depfile, "w", encoding="utf-8") as f:
            f.write(stamp.replace(" ", "\\ ") + ":")
            for p in sorted(checker.sources):
                f.write(" \\\n  " + p.replace(" ", "\\ "))
            f.write("\n")
    if findings:
        sys.stderr.write("Test files batched together meet each other's names (see tests/check_batches.py):\n")
        for line in findings:
            sys.stderr.write("  " + line + "\n")
        return 1
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("%d batches checked\n" % len(batches))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
