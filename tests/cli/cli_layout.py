"""The table and panel layouts of the console helpers, written out in Python for the property
tests to compare with: (the text written, the width)."""

from cli_doubles import BAR, BLUE, BRIGHT, CYAN, RESET


def table(title, headers, rows):
    widths = [len(h) for h in headers]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(str(cell)))
    lines = ["", BLUE + BRIGHT + title + RESET]
    lines.append(CYAN + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + RESET)
    lines.append("-" * (sum(widths) + 3 * (len(headers) - 1)))
    lines += [" | ".join(str(c).ljust(w) for c, w in zip(row, widths)) for row in rows]
    return "\n".join(lines) + "\n", widths


def panel(title, content):
    lines = content.split("\n")
    width = max(len(title), max(len(line) for line in lines)) + 4
    out = ["", BLUE + BRIGHT + "\u250c\u2500" + title + "\u2500" * (width - len(title) - 3) + "\u2510" + RESET]
    out += [BAR + " " + line + " " * (width - len(line) - 4) + " " + BAR for line in lines]
    out.append(BLUE + BRIGHT + "\u2514" + "\u2500" * (width - 2) + "\u2518" + RESET)
    return "\n".join(out) + "\n", width
