#!/usr/bin/env python3
"""Writes a corpus for the benchmarks that run the model server.

The documents have the shape of scan_corpus.py's notes (log-normal sizes,
headings, lists, folders of uneven depth), but their words are the whole-word
tokens of the small test models (scripts/make_test_models.py), drawn by a Zipf
law: the embedding model then reads one token per word, as a real model reads
real text, instead of spelling made-up words byte by byte.

--mixed also writes the rich formats a user's folder holds: HTML pages, PDF and
docx files (as extract_corpus.py makes them), beside Markdown and plain text.
--word-at RANK prints the word of that frequency rank (1 is the most frequent).

Usage: model_corpus.py --files N --out DIR [--mixed] [--seed S]
       model_corpus.py --word-at RANK
"""
import argparse
import html
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extract_corpus  # noqa: E402
import scan_corpus  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def model_words():
    """The word list of the test model generator, read as text (it needs gguf to run)."""
    with open(os.path.join(ROOT, "scripts", "make_test_models.py"), encoding="utf-8") as handle:
        source = handle.read()
    block = re.search(r'WORDS = """(.*?)"""', source, re.S)
    if block is None:
        sys.exit("model_corpus: no WORDS list in scripts/make_test_models.py")
    return block.group(1).split()


class Words:
    """Zipf-distributed draws from a fixed word list, in a seeded order."""

    def __init__(self, seed: int):
        self.words = model_words()
        random.Random(seed).shuffle(self.words)
        total, self.cumulative = 0.0, []
        for rank in range(1, len(self.words) + 1):
            total += 1.0 / rank ** scan_corpus.ZIPF_EXPONENT
            self.cumulative.append(total)

    def draw(self, rng: random.Random, k: int) -> list:
        return rng.choices(self.words, cum_weights=self.cumulative, k=k)


def html_page(markdown: str) -> str:
    body = []
    for block in markdown.strip().split("\n\n"):
        if block.startswith("## "):
            body.append("<h2>%s</h2>" % html.escape(block[3:]))
        elif block.startswith("# "):
            body.append("<h1>%s</h1>" % html.escape(block[2:]))
        elif block.startswith("- "):
            items = "".join("<li>%s</li>" % html.escape(line[2:]) for line in block.splitlines())
            body.append("<ul>%s</ul>" % items)
        else:
            body.append("<p>%s</p>" % html.escape(block))
    title = markdown.splitlines()[0].lstrip("# ")
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n<body>\n%s\n"
            "</body></html>\n" % (html.escape(title), "\n".join(body)))


def pdf_lines(markdown: str) -> list:
    """The text as lines of at most 90 ASCII characters, one page's worth."""
    words = markdown.replace("#", " ").replace("- ", " ").split()
    lines, line = [], ""
    for word in words:
        if len(line) + len(word) + 1 > 90:
            lines.append(line)
            line = ""
        line = (line + " " + word).strip()
    lines.append(line)
    return lines[:52]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int)
    parser.add_argument("--out")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--word-at", type=int, metavar="RANK")
    args = parser.parse_args()
    words = Words(args.seed)
    if args.word_at is not None:
        print(words.words[args.word_at - 1])
        return
    if args.files is None or args.out is None:
        parser.error("--files and --out are needed to write a corpus")
    rng = random.Random(args.seed)
    shapes = scan_corpus.folders(rng, words, args.files)
    kinds = [".md", ".md", ".txt", ".html", ".pdf", ".docx"] if args.mixed else [".md"] * 4 + [".txt"]
    for number in range(args.files):
        folder = os.path.join(args.out, shapes[number % len(shapes)])
        os.makedirs(folder, exist_ok=True)
        kind = kinds[number % len(kinds)]
        path = os.path.join(folder, "%s-%d%s" % ("-".join(words.draw(rng, 2)), number, kind))
        text = scan_corpus.document(rng, words, number)
        if kind == ".html":
            text = html_page(text)
        if kind == ".pdf":
            with open(path, "wb") as out:
                out.write(extract_corpus.pdf_bytes(pdf_lines(text)))
        elif kind == ".docx":
            subprocess.run(["pandoc", "--from=markdown", "--to=docx", "--output=" + path], input=text.encode(),
                           check=True)
        else:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)


if __name__ == "__main__":
    main()
