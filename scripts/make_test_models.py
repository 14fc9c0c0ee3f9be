#!/usr/bin/python3
"""Writes the small GGUF models that the tests' real llama-server serves.

Every model is a one-layer llama whose layer weights are zero, so each token's
hidden state is its own (normalised) embedding: mean pooling then gives a
bag-of-words vector, which keeps vector search meaningful without a trained
model. The vocabulary is a sentencepiece-style one with byte fallback and a
list of whole English words, built by prefix chains so the tokenizer reaches
them. Weights come from a fixed seed: the files are the same on every run.

Usage: make_test_models.py OUTPUT_DIR   (gguf-py on PYTHONPATH)
"""
import sys
from pathlib import Path

import numpy as np
import gguf

WORDS = """
a about after all also an and any are as at be because been before being between both but by can
could day did do document does each even file find first for from get good has have he her here him
his how i if in into is it its just know like list make many may me model more most my new no not
now of on one only or other our out over people query result results same search see she so some
take text than that the their them then there these they thing this time to two up us use very
want was way we well were what when where which while who will with word work would year you your
red green blue fox dog cat quick brown lazy jumps river bank money water tree house car road city
vector index chunk embedding rerank expand token lexical hybrid vesk sqlite local user project folder
""".split()


def vocabulary():
    tokens, scores, types = ["<unk>", "<s>", "</s>"], [0.0, 0.0, 0.0], [
        gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    for b in range(256):
        tokens.append(f"<0x{b:02X}>")
        scores.append(0.0)
        types.append(gguf.TokenType.BYTE)
    seen = set(tokens)

    def add(piece, score):
        if piece not in seen:
            seen.add(piece)
            tokens.append(piece)
            scores.append(score)
            types.append(gguf.TokenType.NORMAL)

    add("\u2581", 0.0)
    for c in range(33, 127):
        add(chr(c), 0.0)
        add("\u2581" + chr(c), 0.5)
    for word in WORDS:
        piece = "\u2581" + word
        for end in range(2, len(piece) + 1):
            add(piece[:end], float(end))
    return tokens, scores, types


def write_model(path, n_embd, n_head, pooling, seed, favourite=None):
    rng = np.random.default_rng(seed)
    tokens, scores, types = vocabulary()
    n_vocab, n_ff = len(tokens), 32
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name(path.stem)
    writer.add_context_length(2048)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(1)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    if pooling is not None:
        writer.add_pooling_type(pooling)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)

    f32 = np.float32
    embeddings = rng.standard_normal((n_vocab, n_embd)).astype(f32)
    if favourite is not None:
        # Every hidden state shares a large first component, and only the favourite
        # word's output row reads it: generation then picks that word wherever the
        # grammar allows a word, so an expansion is never blank.
        embeddings[:, 0] = 10.0
        output = rng.standard_normal((n_vocab, n_embd)).astype(f32)
        output[:, 0] = 0.0
        output[tokens.index(favourite), 0] = 5.0
        writer.add_tensor("output.weight", output)
    writer.add_tensor("token_embd.weight", embeddings)
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=f32))
    writer.add_tensor("blk.0.attn_norm.weight", np.ones(n_embd, dtype=f32))
    writer.add_tensor("blk.0.ffn_norm.weight", np.ones(n_embd, dtype=f32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        writer.add_tensor(f"blk.0.{name}.weight", np.zeros((n_embd, n_embd), dtype=f32))
    writer.add_tensor("blk.0.ffn_gate.weight", np.zeros((n_ff, n_embd), dtype=f32))
    writer.add_tensor("blk.0.ffn_up.weight", np.zeros((n_ff, n_embd), dtype=f32))
    writer.add_tensor("blk.0.ffn_down.weight", np.zeros((n_embd, n_ff), dtype=f32))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    write_model(out / "embed.gguf", 768, 12, gguf.PoolingType.MEAN, seed=1)
    write_model(out / "expand.gguf", 64, 4, None, seed=2, favourite="\u2581fox")
    write_model(out / "rerank.gguf", 64, 4, gguf.PoolingType.RANK, seed=3)


if __name__ == "__main__":
    main()
