#!/usr/bin/python3
"""Writes the tiny ONNX models that the photo search tests run as the vision encoder.

Each takes the encoder's two inputs, "pixel_values" [1, 1260, 768] floats and
"pixel_position_ids" [1, 1260, 2] 64-bit integers:
  vision_echo.onnx        "image_features" [1, 1260, 770]: each patch's 768 values followed by
                          its column and row as floats, so a test reads back exactly what the
                          runtime received
  vision_wrong_name.onnx  the same answer under the name "features" (no "image_features")

Usage: make_vision_models.py OUTPUT_FOLDER
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 13
IR_VERSION = 7


def echo(output_name):
    pixels = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 1260, 768])
    positions = helper.make_tensor_value_info("pixel_position_ids", TensorProto.INT64, [1, 1260, 2])
    out = helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 1260, 770])
    nodes = [
        helper.make_node("Cast", ["pixel_position_ids"], ["positions_float"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["pixel_values", "positions_float"], [output_name], axis=2),
    ]
    graph = helper.make_graph(nodes, "vision_echo", [pixels, positions], [out])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tarnwick-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    onnx.save(echo("image_features"), os.path.join(folder, "vision_echo.onnx"))
    onnx.save(echo("features"), os.path.join(folder, "vision_wrong_name.onnx"))


if __name__ == "__main__":
    main()
