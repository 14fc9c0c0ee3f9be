#!/usr/bin/env python3
"""Writes a tiny whisper model in the runner's own binary format (magic "ggml",
hyper-parameters, mel filters, vocabulary, then named tensors) with random
weights. It loads and runs like a real model, which proves the command line,
the model loading and the plumbing; its transcripts mean nothing."""
import array
import random
import struct
import sys

N_VOCAB = 51865          # multilingual, so "--language auto" takes the detection path
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
STATE = 32
HEADS = 2
LAYERS = 1
N_MELS = 80
N_FFT = 201

rng = random.Random(20261218)


def floats(count, scale=0.02):
    return array.array("f", (rng.uniform(-scale, scale) for _ in range(count)))


def tensor(out, name, shape, scale=0.02, ones=False, half=False):
    encoded = name.encode()
    out.write(struct.pack("<iii", len(shape), len(encoded), 1 if half else 0))  # 1: f16, 0: f32
    for dim in shape:
        out.write(struct.pack("<i", dim))
    out.write(encoded)
    count = 1
    for dim in shape:
        count *= dim
    data = array.array("f", [1.0] * count) if ones else floats(count, scale)
    if half:
        out.write(struct.pack("<%de" % count, *data))
        return
    if sys.byteorder != "little":
        data.byteswap()
    out.write(data.tobytes())


def block(out, prefix, cross):
    s = STATE
    tensor(out, prefix + "mlp_ln.weight", [s], ones=True)
    tensor(out, prefix + "mlp_ln.bias", [s])
    tensor(out, prefix + "mlp.0.weight", [s, 4 * s], half=True)
    tensor(out, prefix + "mlp.0.bias", [4 * s])
    tensor(out, prefix + "mlp.2.weight", [4 * s, s], half=True)
    tensor(out, prefix + "mlp.2.bias", [s])
    parts = ["attn"] + (["cross_attn"] if cross else [])
    for part in parts:
        tensor(out, prefix + part + "_ln.weight", [s], ones=True)
        tensor(out, prefix + part + "_ln.bias", [s])
        tensor(out, prefix + part + ".query.weight", [s, s], half=True)
        tensor(out, prefix + part + ".query.bias", [s])
        tensor(out, prefix + part + ".key.weight", [s, s], half=True)
        tensor(out, prefix + part + ".value.weight", [s, s], half=True)
        tensor(out, prefix + part + ".value.bias", [s])
        tensor(out, prefix + part + ".out.weight", [s, s], half=True)
        tensor(out, prefix + part + ".out.bias", [s])


def main(path):
    with open(path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, STATE, HEADS, LAYERS, N_TEXT_CTX, STATE, HEADS, LAYERS,
                              N_MELS, 1))  # ftype 1: f16 matrices
        out.write(struct.pack("<ii", N_MELS, N_FFT))
        out.write(floats(N_MELS * N_FFT, 0.01).tobytes())
        # Plain words for the ordinary tokens; the runner adds the special ones.
        words = [("w%d " % i).encode() for i in range(50257)]
        out.write(struct.pack("<i", len(words)))
        for word in words:
            out.write(struct.pack("<I", len(word)) + word)
        tensor(out, "encoder.positional_embedding", [STATE, N_AUDIO_CTX])
        tensor(out, "encoder.conv1.weight", [3, N_MELS, STATE], half=True)
        tensor(out, "encoder.conv1.bias", [1, STATE])
        tensor(out, "encoder.conv2.weight", [3, STATE, STATE], half=True)
        tensor(out, "encoder.conv2.bias", [1, STATE])
        tensor(out, "encoder.ln_post.weight", [STATE], ones=True)
        tensor(out, "encoder.ln_post.bias", [STATE])
        for i in range(LAYERS):
            block(out, "encoder.blocks.%d." % i, cross=False)
        tensor(out, "decoder.positional_embedding", [STATE, N_TEXT_CTX])
        tensor(out, "decoder.token_embedding.weight", [STATE, N_VOCAB], half=True)
        tensor(out, "decoder.ln.weight", [STATE], ones=True)
        tensor(out, "decoder.ln.bias", [STATE])
        for i in range(LAYERS):
            block(out, "decoder.blocks.%d." % i, cross=True)


if __name__ == "__main__":
    main(sys.argv[1])
