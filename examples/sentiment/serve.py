"""The python driver's entrypoint (main: python, entrypoint: serve.py::predict)."""
from model import classify


def predict(inputs):
    label, score = classify(inputs["text"])
    return {"label": label, "score": score}
