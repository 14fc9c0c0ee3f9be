#!/usr/bin/env python3
"""Writes a corpus of N Markdown-like text files for the scan benchmark.

The files are spread over nested folders (at most 100 files per folder), hold
1 to 8 KB of words drawn from a fixed vocabulary with headings and paragraph
breaks, and are the same for the same N and seed, so runs can be compared.
"""
import argparse
import os
import random

WORDS = (
    "index search vector lexical token chunk embed model project folder document "
    "query rank fusion snippet title heading paragraph sentence context workspace "
    "sqlite table schema digest recipe config scanner walker ignore glob include "
    "exclude symlink metadata modified size hash content body status ready pending "
    "failed extract convert pandoc ocr image audio video transcript whisper "
    "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda omega "
    "river mountain forest valley ocean desert island bridge harbour lantern "
    "müller straße café naïve résumé déjà façade crème brûlée"
).split()


def document(rng: random.Random, number: int) -> str:
    target = rng.randint(1024, 8192)
    parts = [f"# Note {number}: {' '.join(rng.choices(WORDS, k=4))}\n\n"]
    size = len(parts[0])
    while size < target:
        if rng.random() < 0.1:
            line = f"## {' '.join(rng.choices(WORDS, k=3))}\n\n"
        else:
            line = " ".join(rng.choices(WORDS, k=rng.randint(8, 40))) + ".\n\n"
        parts.append(line)
        size += len(line.encode("utf-8"))
    return "".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    for number in range(args.files):
        folder = os.path.join(args.out, f"d{number // 10000:02d}", f"s{(number // 100) % 100:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note-{number:06d}.md"), "w", encoding="utf-8") as out:
            out.write(document(rng, number))


if __name__ == "__main__":
    main()
