#!/usr/bin/python3
"""Writes the tiny ONNX models the model layer's tests run, into the directory
given. Run with Debian's own python3 and its python3-onnx."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
VOCAB = 32
HIDDEN = 6


def embedding_table(seed, rows, cols):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1.0, 1.0, size=(rows, cols)).astype(np.float32)


E = embedding_table(1, VOCAB, HIDDEN)
T = embedding_table(2, 2, HIDDEN)


def ids_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def token_model(path, extra_inputs=(), output="last_hidden_state", with_types=True):
    """last_hidden_state = Gather(E, input_ids) + Gather(T, token_type_ids)."""
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    nodes = [helper.make_node("Gather", ["E", "input_ids"], ["e"])]
    inits = [numpy_helper.from_array(E, "E")]
    if with_types:
        inputs.append(ids_input("token_type_ids"))
        inits.append(numpy_helper.from_array(T, "T"))
        nodes.append(helper.make_node("Gather", ["T", "token_type_ids"], ["t"]))
        nodes.append(helper.make_node("Add", ["e", "t"], [output]))
    else:
        nodes.append(helper.make_node("Identity", ["e"], [output]))
    inputs.extend(extra_inputs)
    outputs = [helper.make_tensor_value_info(output, TensorProto.FLOAT, ["batch", "sequence", HIDDEN])]
    save(helper.make_graph(nodes, "tokens", inputs, outputs, inits), path)


def pooled_model(path, output="sentence_embedding"):
    """The mean of Gather(E, input_ids) over the sequence, [batch, hidden]."""
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["e"]),
        helper.make_node("ReduceMean", ["e"], [output], axes=[1], keepdims=0),
    ]
    outputs = [helper.make_tensor_value_info(output, TensorProto.FLOAT, ["batch", HIDDEN])]
    save(helper.make_graph(nodes, "pooled", inputs, outputs, [numpy_helper.from_array(E, "E")]), path)


def reranker_model(path, form):
    """A logit per pair: the sum of the ids times 0.01, as [B], [B,1] or [B,2]."""
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["f", "axes"], ["s"], keepdims=0),
        helper.make_node("Mul", ["s", "scale"], ["logit"]),
    ]
    inits = [numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
             numpy_helper.from_array(np.array(0.01, dtype=np.float32), "scale")]
    if form == "b":
        nodes[-1].output[0] = "logits"
        shape = ["batch"]
    elif form == "b1":
        nodes.append(helper.make_node("Unsqueeze", ["logit", "one"], ["logits"]))
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "one"))
        shape = ["batch", 1]
    else:
        nodes.append(helper.make_node("Unsqueeze", ["logit", "one"], ["l1"]))
        nodes.append(helper.make_node("Neg", ["l1"], ["l2"]))
        nodes.append(helper.make_node("Concat", ["l1", "l2"], ["logits"], axis=1))
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "one"))
        shape = ["batch", 2]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, shape)]
    save(helper.make_graph(nodes, "rerank", inputs, outputs, inits), path)


def wrong_length_model(path):
    """A token output one position shorter than its input: [batch, sequence - 1, hidden]."""
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["e"]),
        helper.make_node("Slice", ["e", "starts", "ends", "axes"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(E, "E"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "starts"),
             numpy_helper.from_array(np.array([1 << 40], dtype=np.int64), "ends"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "s", HIDDEN])]
    save(helper.make_graph(nodes, "short", inputs, outputs, inits), path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    token_model(os.path.join(out, "tokens.onnx"))
    position = ids_input("position_ids")
    past = helper.make_tensor_value_info("past_key_values.0.key", TensorProto.FLOAT, [-1, 8, -1, 64])
    token_model(os.path.join(out, "tokens_past.onnx"), extra_inputs=[position, past])
    pixel = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [-1, 3])
    token_model(os.path.join(out, "pixels.onnx"), extra_inputs=[pixel])
    pooled_model(os.path.join(out, "pooled.onnx"))
    pooled_model(os.path.join(out, "text_embeds.onnx"), output="text_embeds")
    for form in ("b", "b1", "b2"):
        reranker_model(os.path.join(out, "rerank_%s.onnx" % form), form)
    wrong_length_model(os.path.join(out, "short.onnx"))
    with open(os.path.join(out, "corrupt.onnx"), "wb") as f:
        f.write(b"this is not a model")
    np.save(os.path.join(out, "E.npy"), E)
    with open(os.path.join(out, "E.txt"), "w") as f:
        for row in E:
            f.write(" ".join("%.9g" % v for v in row) + "\n")
    with open(os.path.join(out, "T.txt"), "w") as f:
        for row in T:
            f.write(" ".join("%.9g" % v for v in row) + "\n")
    open(os.path.join(out, "made"), "w").close()


if __name__ == "__main__":
    main()
