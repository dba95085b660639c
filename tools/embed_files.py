#!/usr/bin/python3
"""Writes a C++ source that carries files inside the program.

    embed_files.py OUT.cc FUNCTION [FILE ...]

The source defines `std::span<const std::byte> tarnwick::face::FUNCTION(std::string_view name)`,
which gives the bytes of the file of that name (its last path component), or an empty span for
any other name. The bytes are pulled in by the assembler's .incbin, so even large models cost the
compiler nothing; each file's SHA-256 is written into the source, so a changed file changes the
source and no compiler cache can hand back the old bytes.
"""

import hashlib
import os
import sys


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: embed_files.py OUT.cc FUNCTION [FILE ...]\n")
        return 2
    out, function, files = argv[1], argv[2], argv[3:]
    lines = ["// Made by tools/embed_files.py at build time; not to be edited.",
             "#include <cstddef>", "#include <span>", "#include <string_view>", ""]
    cases = []
    for n, path in enumerate(files):
        path = os.path.abspath(path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        symbol = f"tarnwick_{function}_{n}"
        quoted = path.replace("\\", "\\\\").replace('"', '\\"')
        lines += [f"// {os.path.basename(path)}: sha256 {digest}",
                  f'asm(".pushsection .rodata\\n.balign 16\\n.globl {symbol}\\n.hidden {symbol}\\n{symbol}:\\n'
                  f'.incbin \\"{quoted}\\"\\n.globl {symbol}_end\\n.hidden {symbol}_end\\n{symbol}_end:\\n.popsection\\n");',
                  f'extern "C" const std::byte {symbol}[];',
                  f'extern "C" const std::byte {symbol}_end[];', ""]
        cases.append((os.path.basename(path), symbol))
    lines += ["namespace tarnwick::face {", "",
              f"std::span<const std::byte> {function}(std::string_view name) {{"]
    for name, symbol in cases:
        lines.append(f'  if (name == "{name}") return {{{symbol}, {symbol}_end}};')
    lines += ["  static_cast<void>(name);", "  return {};", "}", "", "}  // namespace tarnwick::face", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
