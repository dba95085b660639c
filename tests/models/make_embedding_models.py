#!/usr/bin/python3
"""Writes the tiny ONNX models the embedding tests run through the real ONNX Runtime.

Each takes the cull model's input, "pixel_values" [1, 3, 224, 224] floats, and answers
"last_hidden_state":
  cull_tiny.onnx      [1, 257, 384]; every token is the per-channel mean of the input times a
                      fixed 3 x 384 matrix plus a bias (the shape of the real model, cheap to run)
  cull_reshape.onnx   [1, 392, 384]; the input itself, reshaped, so a test can read back the
                      exact tensor the preprocessing made
  cull_flat.onnx      [257, 384]     (a shape the embedding refuses)
  cull_no_tokens.onnx [1, 0, 384]    (refused)
  cull_wide.onnx      [1, 257, 768]  (refused)
  cull_zero.onnx      [1, 257, 384] of zeros (an empty embedding)

Usage: make_embedding_models.py OUTPUT_FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 7


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tarnwick-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def pixel_input():
    return helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def tokens_model(path, tokens, width, flat=False, zero=False):
    """Per-channel means -> [1, width] through a fixed matrix -> repeated `tokens` times."""
    rng = np.random.default_rng(7)
    weights = np.zeros((3, width), np.float32) if zero else rng.standard_normal((3, width)).astype(np.float32)
    bias = np.zeros(width, np.float32) if zero else rng.standard_normal(width).astype(np.float32)
    out_shape = [tokens, width] if flat else [1, tokens, width]
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["means", "weights"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["token"]),
        helper.make_node("Reshape", ["token", "token_shape"], ["token3"]),
        helper.make_node("Tile", ["token3", "repeats"], ["tiled"]),
        helper.make_node("Reshape", ["tiled", "out_shape"], ["last_hidden_state"]),
    ]
    inits = [
        const("weights", weights),
        const("bias", bias),
        const("token_shape", np.array([1, 1, width], np.int64)),
        const("repeats", np.array([1, tokens, 1], np.int64)),
        const("out_shape", np.array(out_shape, np.int64)),
    ]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, out_shape)
    save(helper.make_graph(nodes, "cull_tokens", [pixel_input()], [output], inits), path)
    # The tests check the embedding against these (little-endian float32, row by row).
    weights.astype("<f4").tofile(path[:-len(".onnx")] + ".weights.f32")
    bias.astype("<f4").tofile(path[:-len(".onnx")] + ".bias.f32")


def reshape_model(path):
    nodes = [helper.make_node("Reshape", ["pixel_values", "shape"], ["last_hidden_state"])]
    inits = [const("shape", np.array([1, 392, 384], np.int64))]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 392, 384])
    save(helper.make_graph(nodes, "cull_reshape", [pixel_input()], [output], inits), path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_embedding_models.py OUTPUT_FOLDER")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tokens_model(os.path.join(out, "cull_tiny.onnx"), 257, 384)
    reshape_model(os.path.join(out, "cull_reshape.onnx"))
    tokens_model(os.path.join(out, "cull_flat.onnx"), 257, 384, flat=True)
    tokens_model(os.path.join(out, "cull_no_tokens.onnx"), 0, 384)
    tokens_model(os.path.join(out, "cull_wide.onnx"), 257, 768)
    tokens_model(os.path.join(out, "cull_zero.onnx"), 257, 384, zero=True)


if __name__ == "__main__":
    main()
