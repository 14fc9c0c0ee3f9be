#!/usr/bin/env python3
"""Writes a corpus of N note-like text files for the scan and search benchmarks.

The words follow a Zipf law over a vocabulary of 200,000 made-up words (so the
full-text index has a natural number of terms and long posting lists for the
common ones), file sizes are log-normal (most notes a few KB, a long tail of
large ones), and the files sit in folders of uneven depth and width, named
like a person's notes. The same N and seed give the same files.

--word-at RANK prints the vocabulary word of that frequency rank (1 is the
most frequent) instead of writing files, so a benchmark can pick rare, mid and
frequent query terms.
"""
import argparse
import bisect
import itertools
import math
import os
import random

VOCABULARY = 200_000
ZIPF_EXPONENT = 1.07
ONSETS = ["", "b", "br", "c", "ch", "d", "dr", "f", "fl", "g", "gr", "h", "j", "k", "l", "m", "n", "p", "pl",
          "r", "s", "sh", "sk", "st", "t", "th", "tr", "v", "w", "z"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "y"]
CODAS = ["", "", "n", "r", "s", "t", "l", "m", "nd", "rk", "st"]
EXTENSIONS = [".md"] * 8 + [".txt"] * 2


def vocabulary(seed: int) -> list:
    """Distinct lower-case words; shorter words get the higher ranks, as in real text."""
    syllables = [o + v + c for o in ONSETS for v in VOWELS for c in CODAS]
    rng = random.Random(seed)
    rng.shuffle(syllables)
    words, seen = [], set()
    for length in itertools.count(1):
        for combo in itertools.product(syllables, repeat=length):
            word = "".join(combo)
            if len(word) < 2 or word in seen:
                continue
            seen.add(word)
            words.append(word)
            if len(words) == VOCABULARY:
                return words
    return words


class Words:
    def __init__(self, seed: int):
        self.words = vocabulary(seed)
        total = 0.0
        self.cumulative = []
        for rank in range(1, len(self.words) + 1):
            total += 1.0 / rank ** ZIPF_EXPONENT
            self.cumulative.append(total)
        self.total = total

    def draw(self, rng: random.Random, k: int) -> list:
        return rng.choices(self.words, cum_weights=self.cumulative, k=k)


def document(rng: random.Random, words: Words, number: int) -> str:
    target = min(int(rng.lognormvariate(math.log(2200), 0.8)), 120_000)
    title = " ".join(words.draw(rng, rng.randint(2, 6))).capitalize()
    parts = [f"# {title}\n\n"]
    size = len(parts[0])
    while size < target:
        roll = rng.random()
        if roll < 0.08:
            line = f"## {' '.join(words.draw(rng, rng.randint(1, 5))).capitalize()}\n\n"
        elif roll < 0.18:
            line = "".join(f"- {' '.join(words.draw(rng, rng.randint(2, 10)))}\n"
                           for _ in range(rng.randint(2, 6))) + "\n"
        else:
            sentences = []
            for _ in range(rng.randint(1, 5)):
                sentences.append(" ".join(words.draw(rng, rng.randint(4, 22))).capitalize() + ".")
            line = " ".join(sentences) + "\n\n"
        parts.append(line)
        size += len(line)
    return "".join(parts)


def folders(rng: random.Random, words: Words, files: int) -> list:
    """Folder paths of uneven depth (1 to 4) and width, about 40 files each on average."""
    count = max(1, files // 40)
    tops = [f"{i:02d}-{words.draw(rng, 1)[0]}" for i in range(max(2, int(math.sqrt(count) / 2)))]
    result = set()
    while len(result) < count:
        depth = rng.choice([1, 2, 2, 3, 3, 3, 4])
        parts = [rng.choice(tops)] + ["-".join(words.draw(rng, rng.randint(1, 2))) for _ in range(depth - 1)]
        result.add("/".join(parts))
    return sorted(result)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int)
    parser.add_argument("--out")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--word-at", type=int, metavar="RANK")
    args = parser.parse_args()
    words = Words(args.seed)
    if args.word_at is not None:
        print(words.words[args.word_at - 1])
        return
    if args.files is None or args.out is None:
        parser.error("--files and --out are needed to write a corpus")
    rng = random.Random(args.seed)
    shapes = folders(rng, words, args.files)
    # Folder sizes follow a Zipf law too: a few big folders, many small ones.
    weights = list(itertools.accumulate(1.0 / (i + 1) ** 0.8 for i in range(len(shapes))))
    order = list(range(len(shapes)))
    rng.shuffle(order)
    for number in range(args.files):
        folder = shapes[order[bisect.bisect_left(weights, rng.random() * weights[-1])]]
        name = "-".join(words.draw(rng, rng.randint(1, 3)))
        os.makedirs(os.path.join(args.out, folder), exist_ok=True)
        path = os.path.join(args.out, folder, f"{name}-{number}{rng.choice(EXTENSIONS)}")
        with open(path, "w", encoding="utf-8") as out:
            out.write(document(rng, words, number))


if __name__ == "__main__":
    main()
