#!/usr/bin/python3
"""Writes a tiny stand-in of the photo search model: the five files of the real model's
catalogue, with the real input and output names, element types and shapes, a few kilobytes of
weights, and vectors that follow colour, so that tests and a local demo can index photos and
find them by text without the real 316 MB model.

  onnx/vision_encoder_q4.onnx (+ _data)  "pixel_values" [1, 1260, 768] and "pixel_position_ids"
      [1, 1260, 2] -> "image_features" [T, 512], T = filled patches / 9. Every row is the same:
      the photo's mean colour minus its grey level in dimensions 0 to 2, and 0.05 in dimension 3
      so that a grey photo still has a direction.
  onnx/model_q4.onnx (+ _data)  "input_ids", "attention_mask" [1, n], "image_features",
      "video_features", "audio_features" [*, 512] -> "sentence_embedding" [1, 512]: the sum of the
      image feature rows plus one learned row per token. Only the tokens of the words red, green,
      blue and yellow have a row (along the colour dimensions); every other token adds nothing.
  tokenizer.json  a BPE tokenizer of the real model's form (Replace normaliser, Split
      pre-tokeniser, byte fallback, <bos> ... <eos> template) whose merges make those four words
      single tokens after a space.

Usage: make_search_model.py OUTPUT_FOLDER
"""
import json
import os
import struct
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 13
IR_VERSION = 7
WIDTH = 512
TABLE_ROWS = 512  # ids at or above TABLE_ROWS - 1 share the last, empty row
SPACE = "\u2581"
COLOURS = {"red": (1, 0, 0), "green": (0, 1, 0), "blue": (0, 0, 1), "yellow": (1, 1, 0)}


def save(model, folder, name):
    onnx.checker.check_model(model)
    onnx.save_model(model, os.path.join(folder, name), save_as_external_data=True, all_tensors_to_one_file=True,
                    location=name + "_data", size_threshold=0)


def const_i64(name, values):
    return helper.make_tensor(name, TensorProto.INT64, [len(values)], values)


def scalar(name, kind, value):
    return helper.make_tensor(name, kind, [], [value])


def floats(name, rows, cols, cells):
    """A rows x cols float tensor, zero but for {(row, col): value}."""
    values = [0.0] * (rows * cols)
    for (row, col), value in cells.items():
        values[row * cols + col] = value
    # Raw bytes: only those can move to the external data file.
    return helper.make_tensor(name, TensorProto.FLOAT, [rows, cols], struct.pack(f"<{len(values)}f", *values), raw=True)


def vision_encoder():
    pixels = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 1260, 768])
    positions = helper.make_tensor_value_info("pixel_position_ids", TensorProto.INT64, [1, 1260, 2])
    out = helper.make_tensor_value_info("image_features", TensorProto.FLOAT, ["tokens", WIDTH])
    inits = [
        floats("projection", 3, WIDTH, {(0, 0): 1.0, (1, 1): 1.0, (2, 2): 1.0}),
        floats("bias", 1, WIDTH, {(0, 3): 0.05}),
        const_i64("patch_shape", [1260, 256, 3]),
        const_i64("pos_shape", [1260, 2]),
        const_i64("column", [0]),
        const_i64("axis0", [0]),
        const_i64("width", [WIDTH]),
        const_i64("one_dim", [1]),
        scalar("zero", TensorProto.INT64, 0),
        scalar("one", TensorProto.FLOAT, 1.0),
        scalar("nine", TensorProto.FLOAT, 9.0),
    ]
    nodes = [
        helper.make_node("Reshape", ["pixel_values", "patch_shape"], ["patches"]),
        helper.make_node("ReduceMean", ["patches"], ["patch_colour"], axes=[1], keepdims=0),
        helper.make_node("Reshape", ["pixel_position_ids", "pos_shape"], ["pos"]),
        helper.make_node("Gather", ["pos", "column"], ["col"], axis=1),
        helper.make_node("GreaterOrEqual", ["col", "zero"], ["filled_bool"]),
        helper.make_node("Cast", ["filled_bool"], ["filled"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["patch_colour", "filled"], ["kept"]),
        helper.make_node("ReduceSum", ["kept", "axis0"], ["colour_sum"], keepdims=1),
        helper.make_node("ReduceSum", ["filled", "axis0"], ["count"], keepdims=1),
        helper.make_node("Max", ["count", "one"], ["divisor"]),
        helper.make_node("Div", ["colour_sum", "divisor"], ["colour"]),
        helper.make_node("ReduceMean", ["colour"], ["grey"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["colour", "grey"], ["tint"]),
        helper.make_node("MatMul", ["tint", "projection"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["feature"]),
        helper.make_node("Div", ["count", "nine"], ["tokens_float"]),
        helper.make_node("Cast", ["tokens_float"], ["tokens_2d"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["tokens_2d", "one_dim"], ["tokens"]),
        helper.make_node("Concat", ["tokens", "width"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["feature", "out_shape"], ["image_features"]),
    ]
    graph = helper.make_graph(nodes, "tiny_vision_encoder", [pixels, positions], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tarnwick-tiny")
    model.ir_version = IR_VERSION
    return model


def text_model(vocab):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"])
    image = helper.make_tensor_value_info("image_features", TensorProto.FLOAT, ["t", WIDTH])
    video = helper.make_tensor_value_info("video_features", TensorProto.FLOAT, ["v", WIDTH])
    audio = helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, ["a", WIDTH])
    out = helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, [1, WIDTH])
    cells = {}
    for word, rgb in COLOURS.items():
        grey = sum(rgb) / 3
        direction = [c - grey for c in rgb]
        norm = sum(d * d for d in direction) ** 0.5
        for dim, d in enumerate(direction):
            cells[(vocab[SPACE + word], dim)] = d / norm
    inits = [
        floats("token_rows", TABLE_ROWS, WIDTH, cells),
        scalar("last_row", TensorProto.INT64, TABLE_ROWS - 1),
        const_i64("axis0", [0]),
        const_i64("axis1", [1]),
        const_i64("axis2", [2]),
    ]
    nodes = [
        helper.make_node("Min", ["input_ids", "last_row"], ["rows"]),
        helper.make_node("Gather", ["token_rows", "rows"], ["token_vectors"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_float"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_float", "axis2"], ["mask3"]),
        helper.make_node("Mul", ["token_vectors", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["text"], keepdims=0),
        helper.make_node("ReduceSum", ["image_features", "axis0"], ["image_sum"], keepdims=1),
        helper.make_node("ReduceSum", ["video_features", "axis0"], ["video_sum"], keepdims=1),
        helper.make_node("ReduceSum", ["audio_features", "axis0"], ["audio_sum"], keepdims=1),
        helper.make_node("Add", ["text", "image_sum"], ["with_image"]),
        helper.make_node("Add", ["with_image", "video_sum"], ["with_video"]),
        helper.make_node("Add", ["with_video", "audio_sum"], ["sentence_embedding"]),
    ]
    graph = helper.make_graph(nodes, "tiny_text_model", [ids, mask, image, video, audio], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tarnwick-tiny")
    model.ir_version = IR_VERSION
    return model


def special(id_, content):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


def tokenizer():
    specials = ["<pad>", "<eos>", "<bos>", "<unk>"]
    vocab = {token: i for i, token in enumerate(specials)}
    for byte in range(256):
        vocab[f"<0x{byte:02X}>"] = len(vocab)
    for code in list(range(33, 127)) + [ord(SPACE)]:
        vocab.setdefault(chr(code), len(vocab))
    merges = []
    for word in COLOURS:
        piece = SPACE
        for ch in word:
            merges.append(f"{piece} {ch}")
            piece += ch
            vocab.setdefault(piece, len(vocab))
    assert len(vocab) < TABLE_ROWS - 1
    bos = {"SpecialToken": {"id": "<bos>", "type_id": 0}}
    eos = {"SpecialToken": {"id": "<eos>", "type_id": 0}}
    return vocab, {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special(i, t) for i, t in enumerate(specials)],
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": SPACE},
        "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious",
                          "invert": False},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [bos, {"Sequence": {"id": "A", "type_id": 0}}, eos],
            "pair": [bos, {"Sequence": {"id": "A", "type_id": 0}}, eos, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]},
                               "<eos>": {"id": "<eos>", "ids": [1], "tokens": ["<eos>"]}},
        },
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": SPACE}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "onnx"), exist_ok=True)
    vocab, tok = tokenizer()
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(tok, out, ensure_ascii=False, indent=1)
        out.write("\n")
    save(vision_encoder(), os.path.join(folder, "onnx"), "vision_encoder_q4.onnx")
    save(text_model(vocab), os.path.join(folder, "onnx"), "model_q4.onnx")


if __name__ == "__main__":
    main()
