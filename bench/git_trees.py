#!/usr/bin/env python3
"""Generates the Git working trees of the snapshot and push benchmarks (deterministic).

  git_trees.py files DIR    50,000 small files in 500 folders, committed, then 500 of them
                            modified in the working tree (the index refreshed by `git status`)
  git_trees.py packed DIR   300 text files of about 140 KB (42 MB) over 5 commits that each
                            edit a tenth of them, packed by `git gc`
"""
import os
import random
import subprocess
import sys

ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "LC_ALL": "C",
       "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "Bench", "GIT_AUTHOR_EMAIL": "b@example.com",
       "GIT_COMMITTER_NAME": "Bench", "GIT_COMMITTER_EMAIL": "b@example.com"}


def git(root, *args):
    subprocess.run(["git", *args], cwd=root, env=ENV, check=True, stdout=subprocess.DEVNULL)


def files(root):
    git(root, "init", "-q", "-b", "main")
    for d in range(500):
        os.makedirs(f"{root}/src/d{d:03}")
        for f in range(100):
            with open(f"{root}/src/d{d:03}/f{f:02}.py", "w") as out:
                out.write(f"# module {d}/{f}\nVALUE = {d * 100 + f}\n\ndef run():\n    return VALUE\n")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "50,000 files")
    for d in range(500):
        with open(f"{root}/src/d{d:03}/f00.py", "a") as out:
            out.write("# modified in the working tree\n")
    git(root, "status", "--short")  # refreshes the index, as any git command a user runs would


def packed(root):
    rng = random.Random(42)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    git(root, "init", "-q", "-b", "main")
    texts = []
    for i in range(300):
        lines = [" ".join(rng.choice(words) for _ in range(12)) for _ in range(2000)]
        texts.append(lines)
    for commit in range(5):
        for i in range(300):
            if commit == 0 or rng.random() < 0.1:
                lines = texts[i]
                for _ in range(20):
                    lines[rng.randrange(len(lines))] = " ".join(rng.choice(words) for _ in range(12))
                with open(f"{root}/doc{i:03}.txt", "w") as out:
                    out.write("\n".join(lines) + "\n")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", f"revision {commit}")
    git(root, "gc", "-q")


if __name__ == "__main__":
    kind, root = sys.argv[1], sys.argv[2]
    os.makedirs(root, exist_ok=True)
    {"files": files, "packed": packed}[kind](root)
