#!/usr/bin/python3
"""Writes the two tiny diarization models the tests run through the real runtime.

Usage: make_tiny_models.py OUTDIR

segmentation.onnx: input x [batch, 1, samples], output y [batch, frames, 7], one frame per 270
samples (589 frames for a 10-second window). Each frame measures the energy at 220 Hz and at
1,760 Hz with Hann-windowed cosine and sine kernels: 220 Hz gives class 1 (local speaker 0),
1,760 Hz class 2 (local speaker 1), near silence class 0.

embedding.onnx: input feats [batch, frames, 80], output embs [batch, 256]: the time average of the
features times a fixed matrix whose columns sum to zero, so a level change of the whole spectrum
does not move the embedding while the two tones land far apart. It carries the metadata the
speaker-embedding library reads, and no feature normalisation.

The weights are set by hand or drawn from a fixed seed, so every run writes the same bytes.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

SAMPLE_RATE = 16000
STRIDE = 270
KERNEL = 1080  # (160000 - 1080) // 270 + 1 = 589 frames per window
TONES = (220.0, 1760.0)
SILENCE_ENERGY = 0.01  # an amplitude of about 0.1
CLASSES = 7
FEATURES = 80
EMBEDDING_DIM = 256


def tone_kernels():
    n = np.arange(KERNEL, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / (KERNEL - 1))
    scale = 2.0 / window.sum()  # a sine of amplitude A then measures an energy of about A^2
    rows = []
    for freq in TONES:
        phase = 2.0 * np.pi * freq * n / SAMPLE_RATE
        rows.append(np.cos(phase) * window * scale)
        rows.append(np.sin(phase) * window * scale)
    return np.stack(rows).astype(np.float32).reshape(len(rows), 1, KERNEL)


def segmentation_model():
    combine = np.zeros((2 * len(TONES), CLASSES), dtype=np.float32)
    combine[0:2, 1] = 1.0  # energy at 220 Hz -> class 1
    combine[2:4, 2] = 1.0  # energy at 1,760 Hz -> class 2
    bias = np.array([SILENCE_ENERGY, 0, 0, -1, -1, -1, -1], dtype=np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "kernels"], ["parts"], strides=[STRIDE], kernel_shape=[KERNEL]),
        helper.make_node("Mul", ["parts", "parts"], ["squares"]),
        helper.make_node("Transpose", ["squares"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "combine"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 1, "samples"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", "frames", CLASSES])],
        [
            numpy_helper.from_array(tone_kernels(), "kernels"),
            numpy_helper.from_array(combine, "combine"),
            numpy_helper.from_array(bias, "bias"),
        ],
    )
    return finish(graph, {})


def embedding_matrix():
    rng = np.random.RandomState(20260101)
    matrix = rng.standard_normal((FEATURES, EMBEDDING_DIM))
    matrix -= matrix.mean(axis=0, keepdims=True)
    return matrix.astype(np.float32)


def embedding_model():
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["average"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["average", "projection"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", FEATURES])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", EMBEDDING_DIM])],
        [numpy_helper.from_array(embedding_matrix(), "projection")],
    )
    metadata = {
        "framework": "wespeaker",
        "sample_rate": str(SAMPLE_RATE),
        "output_dim": str(EMBEDDING_DIM),
        "normalize_samples": "1",
        "language": "English",
        "comment": "tiny test model with fixed weights",
    }
    return finish(graph, metadata)


def finish(graph, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kelvanto-tests")
    model.ir_version = IR_VERSION
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    return model


def write(model, path):
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


USAGE = "usage: make_tiny_models.py OUTDIR\n"


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        sys.stdout.write(USAGE + "\nWrites segmentation.onnx and embedding.onnx into OUTDIR, created when missing.\n")
        return 0
    # An option is never taken for the folder's name.
    if len(argv) != 2 or argv[1].startswith("-"):
        sys.stderr.write(USAGE)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    write(segmentation_model(), os.path.join(outdir, "segmentation.onnx"))
    write(embedding_model(), os.path.join(outdir, "embedding.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
