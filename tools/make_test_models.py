#!/usr/bin/python3
"""Makes the tiny ONNX models that the tests run in place of real ones.

    make_test_models.py face OUT_DIR

writes, for each of the three face models, a model with the real model's input and output
shapes whose answers a test can steer from the photo, and one that only reshapes its input into
its output, so a test sees the tensor exactly as the engine received it:

  face.onnx        input [1, 3, 640, 640]; twelve outputs (class, objectness, box and key point
                   values for strides 8, 16, 32). Only stride 8 finds faces: at the anchor of
                   column c and row r it samples the fitted pixel (8c, 8r); class = blue / 255,
                   objectness = 1, box = (0, 0, green / 64, red / 64) so the face is centred on
                   that pixel, 8 * e^(green / 64) pixels wide and 8 * e^(red / 64) high, and the first two key
                   points lie level a quarter stride left and right of it.
  landmark.onnx    input [1, 256, 256, 3]; one output of 478 mesh points (x, y, z). Every point
                   sits at the crop's centre (128, 128) except: point 1 moves right by 100 times
                   the crop's mean red, point 4 by 100 times its mean green, point 5 by 100
                   times its mean blue, and point 6 lies 100 below the centre.
  blendshape.onnx  input [1, 146, 2]; one output of 52 scores. With the points above, taken back
                   to the photo unrotated, score 9 is the crop's mean red, score 10 its mean
                   green and scores 44 and 45 its mean blue: the horizontal offsets divided by the
                   vertical reference, so the face's size and place cancel out.
  *_reshape.onnx   the same inputs, each with one output holding the input's values in order.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
STRIDES = (8, 16, 32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def int_const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def save(graph, path):
    model = helper.make_model(graph, producer_name="tarnwick-tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector():
    nodes, inits, outputs = [], [], {}
    blue, green, red = 0, 1, 2  # planes of the input
    for s in STRIDES:
        cols = 640 // s
        anchors = cols * cols
        heads = {}
        # class: blue / 255 on stride 8 only
        w = np.zeros((1, 3, 1, 1))
        if s == 8:
            w[0, blue] = 1.0 / 255.0
        heads["cls"] = (w, np.zeros(1))
        heads["obj"] = (np.zeros((1, 3, 1, 1)), np.ones(1))
        w = np.zeros((4, 3, 1, 1))
        w[2, green] = w[3, red] = 1.0 / 64.0
        heads["bbox"] = (w, np.zeros(4))
        heads["kps"] = (np.zeros((10, 3, 1, 1)), np.array([-0.25, 0, 0.25, 0, 0, 0, 0, 0, 0, 0]))
        for head, (w, b) in heads.items():
            name = f"{head}_{s}"
            width = w.shape[0]
            inits += [const(f"{name}_w", w), const(f"{name}_b", b), int_const(f"{name}_shape", [1, anchors, width])]
            nodes.append(helper.make_node("Conv", ["input", f"{name}_w", f"{name}_b"], [f"{name}_map"],
                                          kernel_shape=[1, 1], strides=[s, s]))
            nodes.append(helper.make_node("Transpose", [f"{name}_map"], [f"{name}_nhwc"], perm=[0, 2, 3, 1]))
            nodes.append(helper.make_node("Reshape", [f"{name}_nhwc", f"{name}_shape"], [name]))
            outputs[name] = helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, anchors, width])
    # The graph lists its outputs by position: classes, objectness, boxes, key points, each for
    # strides 8, 16, 32. The nodes above were made in another order on purpose, so a reader that
    # took outputs in the order their layers were built would be caught out.
    order = [f"{head}_{s}" for head in ("cls", "obj", "bbox", "kps") for s in STRIDES]
    graph = helper.make_graph(nodes, "face", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
                              [outputs[name] for name in order], inits)
    return graph


def landmark():
    points = 478
    base = np.zeros(points * 3)
    base[0::3] = 128.0
    base[1::3] = 128.0
    base[6 * 3 + 1] = 228.0
    move = np.zeros((3, points * 3))
    move[0, 1 * 3] = 100.0  # red moves point 1
    move[1, 4 * 3] = 100.0  # green moves point 4
    move[2, 5 * 3] = 100.0  # blue moves point 5
    inits = [const("base", base.reshape(1, -1)), const("move", move), int_const("means_shape", [1, 3])]
    nodes = [
        helper.make_node("Transpose", ["input"], ["planes"], perm=[0, 3, 1, 2]),
        helper.make_node("GlobalAveragePool", ["planes"], ["pooled"]),
        helper.make_node("Reshape", ["pooled", "means_shape"], ["means"]),
        helper.make_node("MatMul", ["means", "move"], ["moved"]),
        helper.make_node("Add", ["moved", "base"], ["mesh"]),
    ]
    return helper.make_graph(nodes, "landmark",
                             [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 256, 256, 3])],
                             [helper.make_tensor_value_info("mesh", TensorProto.FLOAT, [1, points * 3])], inits)


def blendshape():
    # Positions in the input: 0 is mesh point 0, 1 is point 1, 2 is point 4, 3 is point 5,
    # 4 is point 6; (x, y) of position k are flat values 2k and 2k + 1.
    num = np.zeros((292, 52))
    for score, position in ((9, 1), (10, 2), (44, 3), (45, 3)):
        num[2 * position, score] = 1.0
        num[0, score] = -1.0
    den = np.zeros((292, 1))
    den[2 * 4 + 1, 0] = 1.0
    den[1, 0] = -1.0
    # The reference is spread over all 52 scores by a product with a row of ones: the engine
    # divides tensors of one shape, without broadcasting.
    inits = [const("num", num), const("den", den), const("ones", np.ones((1, 52))),
             int_const("flat_shape", [1, 292])]
    nodes = [
        helper.make_node("Reshape", ["input", "flat_shape"], ["flat"]),
        helper.make_node("MatMul", ["flat", "num"], ["offsets"]),
        helper.make_node("MatMul", ["flat", "den"], ["reference"]),
        helper.make_node("MatMul", ["reference", "ones"], ["references"]),
        helper.make_node("Div", ["offsets", "references"], ["scores"]),
    ]
    return helper.make_graph(nodes, "blendshape",
                             [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 146, 2])],
                             [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 52])], inits)


def reshape(name, shape):
    count = int(np.prod(shape))
    return helper.make_graph([helper.make_node("Reshape", ["input", "flat_shape"], ["values"])], name,
                             [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                             [helper.make_tensor_value_info("values", TensorProto.FLOAT, [1, count])],
                             [int_const("flat_shape", [1, count])])


def face_models(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    save(detector(), os.path.join(out_dir, "face.onnx"))
    save(landmark(), os.path.join(out_dir, "landmark.onnx"))
    save(blendshape(), os.path.join(out_dir, "blendshape.onnx"))
    save(reshape("face_reshape", [1, 3, 640, 640]), os.path.join(out_dir, "face_reshape.onnx"))
    save(reshape("landmark_reshape", [1, 256, 256, 3]), os.path.join(out_dir, "landmark_reshape.onnx"))
    save(reshape("blendshape_reshape", [1, 146, 2]), os.path.join(out_dir, "blendshape_reshape.onnx"))


def main(argv):
    if len(argv) != 3 or argv[1] != "face":
        sys.stderr.write("usage: make_test_models.py face OUT_DIR\n")
        return 2
    face_models(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
