#!/usr/bin/env python3
"""Writes a corpus of small PDF and docx files for the extraction benchmark.

PDFs are written by hand (one page of Helvetica text, exact xref offsets);
docx files come from pandoc, converted from generated Markdown.

Usage: extract_corpus.py --files N --out DIR
"""
import argparse
import os
import random
import subprocess

WORDS = ("heron marsh otter badger census lighthouse keeper letter harbour tide river willow "
         "lantern meadow orchard granite quarry beacon compass ledger ferry mill weir").split()


def pdf_bytes(lines):
    """A one-page PDF that shows `lines` (ASCII) in Helvetica."""
    def escape(text):
        return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    stream = "BT /F1 11 Tf 14 TL 50 780 Td " + " ".join("(%s) '" % escape(line) for line in lines) + " ET"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (number, body)).encode("ascii")
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode("ascii")
    for offset in offsets:
        out += ("%010d 00000 n \n" % offset).encode("ascii")
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode("ascii")
    return out


def sentences(rng, count):
    return [" ".join(rng.choice(WORDS) for _ in range(9)).capitalize() + "." for _ in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(20)
    for i in range(args.files):
        lines = ["Document %d" % i] + sentences(rng, 30)
        if i % 2 == 0:
            with open(os.path.join(args.out, "doc-%04d.pdf" % i), "wb") as handle:
                handle.write(pdf_bytes(lines))
        else:
            markdown = "# Document %d\n\n" % i + "\n\n".join(lines[1:]) + "\n"
            subprocess.run(["pandoc", "--from=markdown", "--to=docx",
                            "--output=" + os.path.join(args.out, "doc-%04d.docx" % i)],
                           input=markdown.encode(), check=True)


if __name__ == "__main__":
    main()
