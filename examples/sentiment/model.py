"""A small sentiment model: multinomial naive Bayes over words, trained at import time on the
labelled sentences of reviews.tsv (an asset of the model). Standard library only."""
import math
import os
import re
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
WORD = re.compile(r"[a-zé']+")


def words(text):
    return WORD.findall(text.lower())


def train(path):
    counts = {}
    documents = Counter()
    with open(path, encoding="utf-8") as f:
        for line in f:
            label, _, text = line.rstrip("\n").partition("\t")
            if not text:
                continue
            documents[label] += 1
            counts.setdefault(label, Counter()).update(words(text))
    vocabulary = set().union(*counts.values())
    return documents, counts, vocabulary


DOCUMENTS, COUNTS, VOCABULARY = train(os.path.join(HERE, "reviews.tsv"))


def classify(text):
    """(label, probability of that label) for a text."""
    total = sum(DOCUMENTS.values())
    scores = {}
    for label, count in DOCUMENTS.items():
        label_words = COUNTS[label]
        size = sum(label_words.values()) + len(VOCABULARY)
        score = math.log(count / total)
        for word in words(text):
            if word in VOCABULARY:  # unseen words say nothing about either label
                score += math.log((label_words[word] + 1) / size)
        scores[label] = score
    best = max(scores, key=scores.get)
    top = max(scores.values())
    norm = sum(math.exp(s - top) for s in scores.values())
    return best, round(1 / norm, 4)
