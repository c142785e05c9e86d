"""The shell's texts, read from their one home (src/core/base/texts.h), so that the tests expect exactly
what the shell writes: `texts.shell.kStarting`, `texts.prefix(texts.shell.kSupSpawned)`."""

import os
import re
from types import SimpleNamespace

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "core", "base", "texts.h")
_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}


def _unescape(literal):
    return re.sub(r'\\(.)', lambda m: _ESCAPES[m.group(1)], literal)


def _load():
    with open(_HEADER, encoding="utf-8") as f:
        source = f.read()
    sections = {}
    for ns, body in re.findall(r"namespace qv::texts::(\w+) \{(.*?)\n\}  // namespace", source, re.S):
        # A module may keep more than one section (the engine's and the flow's): they add up.
        values = sections.setdefault(ns, {})
        for name, literals in re.findall(r'inline constexpr (?:const char\*|std::string_view) (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', body):
            values[name] = "".join(_unescape(s) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
        sections.setdefault(ns, {}).update(values)
    return {ns: SimpleNamespace(**values) for ns, values in sections.items()}


globals().update(_load())


def prefix(template):
    """The fixed start of a text with placeholders: what a log line begins with."""
    return template.split("{", 1)[0]
