#!/usr/bin/env python3
"""Every function the kit's public header declares for a door is described in dkit(3): the page
has a heading line (.B, .BI) with its declaration, dkit::NAME(...). Members of the header's
structures are described with their structure and not looked for.
Usage: dkit_manual_test.py HEADER MANUAL"""
import re
import sys

DECLARATION = re.compile(
    r"^(?:\[\[\w+\]\]\s*)?(?:(?:static|inline|constexpr)\s+)*"
    r"(?:const\s+)?[A-Za-z_][\w:]*(?:\s*<[^;{}]*>)?(?:\s*[*&]+\s*|\s+)(?:[*&]+\s*)?"
    r"([A-Za-z_]\w*)\s*\(")


def statements(text):
    """The header's statements in namespace dkit, at its top level: (text, ends_with_body)."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    lines = [re.sub(r"//.*", "", line) for line in text.splitlines()
             if not line.lstrip().startswith("#")]
    text = "\n".join(lines)
    depth, in_namespace, current = 0, 0, ""
    for c in text:
        if c == "{":
            head = current.strip()
            if depth == in_namespace and re.match(r"^namespace\s+dkit$", head):
                in_namespace = depth + 1
                current = ""
            elif in_namespace and depth == in_namespace:
                yield head, True
                current = ""
            depth += 1
        elif c == "}":
            depth -= 1
            if in_namespace and depth < in_namespace:
                in_namespace = 0
            current = ""
        elif c == ";" and in_namespace and depth == in_namespace:
            yield current.strip(), False
            current = ""
        elif not in_namespace or depth == in_namespace:
            current += c


def functions(header_text):
    names = []
    for statement, _ in statements(header_text):
        statement = " ".join(statement.split())
        if re.match(r"^(extern|using|typedef|enum|struct|class|namespace|template)\b", statement):
            continue
        # A variable (the header's references to the session's members) is no function.
        head = statement.split("(")[0]
        if re.match(r"^(inline|constexpr)\b[^(]*\(\s*[&*]", statement) or "=" in head:
            continue
        m = DECLARATION.match(statement)
        if m and m.group(1) not in names:
            names.append(m.group(1))
    return names


def main():
    header, manual = sys.argv[1], sys.argv[2]
    names = functions(open(header, encoding="utf-8").read())
    if len(names) < 20:
        print(f"dkit manual test: only {len(names)} functions read from {header}", file=sys.stderr)
        return 1
    headings = [line for line in open(manual, encoding="utf-8").read().splitlines()
                if re.match(r"^\.(B|BI|BR|IB)\s", line)]
    missing = [n for n in names
               if not any(re.search(r"dkit::" + re.escape(n) + r"\(", h) for h in headings)]
    if missing:
        print("dkit manual test: dkit(3) describes no declaration of: " + ", ".join(missing),
              file=sys.stderr)
        return 1
    print(f"dkit manual test: dkit(3) describes all {len(names)} functions of {header}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
