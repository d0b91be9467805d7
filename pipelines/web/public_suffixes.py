#!/usr/bin/env python3
"""Writes the public suffix list as a C++ table: rules in ASCII (IDNA) form, sorted.

Usage: public_suffixes.py LIST.dat OUT.cpp
Wildcard rules keep their "*." and exceptions their "!"; the lookup in address.cpp reads them.
"""
import sys


def ascii_label(label: str) -> str:
    if label == "*" or label.isascii():
        return label.lower()
    return "xn--" + label.lower().encode("punycode").decode("ascii")


def main() -> int:
    source, target = sys.argv[1], sys.argv[2]
    rules = set()
    with open(source, encoding="utf-8") as f:
        for line in f:
            rule = line.strip().split()[0] if line.strip() else ""
            if not rule or rule.startswith("//"):
                continue
            bang = rule.startswith("!")
            body = rule[1:] if bang else rule
            name = ".".join(ascii_label(l) for l in body.split("."))
            rules.add(("!" if bang else "") + name)
    lines = [
        "// Generated from the public suffix list by public_suffixes.py; do not edit.",
        "#include <cstddef>",
        "#include <string_view>",
        "namespace talvick::pipelines::web {",
        "extern const std::string_view kPublicSuffixRules[];",
        "extern const std::size_t kPublicSuffixRuleCount;",
        "const std::string_view kPublicSuffixRules[] = {",
    ]
    ordered = sorted(rules)
    lines += ['    "%s",' % r for r in ordered]
    lines += ["};", "const std::size_t kPublicSuffixRuleCount = %d;" % len(ordered), "}  // namespace talvick::pipelines::web", ""]
    with open(target, "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
