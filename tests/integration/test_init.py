"""`nimbo init` through the built binary: the starter model file in a real Git working tree, with the
session checked against the emulator."""
import os
import stat
import subprocess

import pytest

from conftest import build_setting, starter_model_file

SAMPLE = starter_model_file()
SUPPORT_EMAIL = build_setting("kSupportEmail")


def progress(root):
    return f"Initializing nimbo yaml file...\nCurrent git repo: {root}\n"


@pytest.fixture
def tree(tmp_path):
    """A fresh working tree (git init), resolved so that it compares with what nimbo prints."""
    root = tmp_path / "proj"
    root.mkdir()
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    return root.resolve()


@pytest.fixture
def umask_002():
    """Runs nimbo under umask 002, so 0666 and 0644 give different modes."""
    old = os.umask(0o002)
    yield
    os.umask(old)


def test_fresh_tree_gets_the_starter_file(nimbo, logged_in, tree, umask_002):
    r = nimbo("init", cwd=tree)
    assert (r.rc, r.out) == (0, progress(tree) + "Created nimbo.yml\n")
    path = tree / "nimbo.yml"
    assert path.read_text() == SAMPLE
    # A model file is data, not a program: rw for all before the umask.
    assert stat.S_IMODE(path.stat().st_mode) == 0o664


def test_subdirectory_and_another_path(nimbo, logged_in, tree):
    sub = tree / "models" / "m1"
    sub.mkdir(parents=True)
    r = nimbo("init", "-f", "custom.yml", cwd=sub)
    assert (r.rc, r.out) == (0, progress(tree) + "Created custom.yml\n")
    assert (sub / "custom.yml").read_text() == SAMPLE
    assert not (sub / "nimbo.yml").exists()


def test_model_id_fills_in_name_and_tag(nimbo, logged_in, tree):
    r = nimbo("init", "m:latest", cwd=tree)
    assert (r.rc, r.out) == (0, progress(tree) + "Created nimbo.yml\n")
    assert (tree / "nimbo.yml").read_text() == "name: m\ntag: latest\n" + SAMPLE


def test_empty_name_leaves_the_name_line_empty(nimbo, logged_in, tree):
    r = nimbo("init", ":latest", cwd=tree)
    assert (r.rc, r.out) == (0, progress(tree) + "Created nimbo.yml\n")
    assert (tree / "nimbo.yml").read_text() == "name: \ntag: latest\n" + SAMPLE


def test_name_that_yaml_would_misread_is_quoted(nimbo, logged_in, tree):
    # Unquoted, "yes" would read back as a boolean and "a #b" would lose "#b" as a comment.
    for name, line in [("yes", 'name: "yes"\n'), ("123", 'name: "123"\n'), ("a #b", "name: 'a #b'\n")]:
        path = tree / f"{name.replace(' ', '_').replace('#', 'h')}.yml"
        r = nimbo("init", "-f", path.name, f"{name}:latest", cwd=tree)
        assert (r.rc, r.out) == (0, progress(tree) + f"Created {path.name}\n"), name
        assert path.read_text() == line + "tag: latest\n" + SAMPLE


def test_tag_other_than_latest_writes_nothing(nimbo, logged_in, tree):
    r = nimbo("init", "m:beta", cwd=tree)
    assert (r.rc, r.out) == (1, progress(tree) + (
        'Model versioning is still under development. Only tag "latest" is supported. \n\n'
        f"How would you like your models versioned? Reach out to {SUPPORT_EMAIL} to tell us!\n"))
    assert os.listdir(tree) == [".git"]


def test_ill_formed_model_id_writes_nothing(nimbo, logged_in, tree):
    r = nimbo("init", "a:b:c", cwd=tree)
    assert (r.rc, r.out) == (1, progress(tree) +
                             'Ill-formatted model id "a:b:c". Should be [model]:[tag].\n')
    assert os.listdir(tree) == [".git"]


def test_existing_file_is_kept(nimbo, logged_in, tree):
    (tree / "nimbo.yml").write_text("image: mine\n")
    r = nimbo("init", "m:latest", cwd=tree)
    assert (r.rc, r.out) == (1, progress(tree) + "File nimbo.yml already exists.\n")
    assert (tree / "nimbo.yml").read_text() == "image: mine\n"
    # A dangling symbolic link is not followed: nothing is created at its target.
    (tree / "link.yml").symlink_to(tree / "target.yml")
    r = nimbo("init", "-f", "link.yml", cwd=tree)
    assert (r.rc, r.out) == (1, progress(tree) + "File link.yml already exists.\n")
    assert not (tree / "target.yml").exists()


def test_missing_directory_is_the_system_error(nimbo, logged_in, tree):
    r = nimbo("init", "-f", "no/such/dir.yml", cwd=tree)
    assert (r.rc, r.out) == (1, progress(tree) +
                             "open no/such/dir.yml: no such file or directory\n")


def test_outside_a_repository(nimbo, logged_in, tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    r = nimbo("init", cwd=plain)
    assert (r.rc, r.out) == (1, "Nimbo must be used inside a git repository. \n"
                                '"/" is not a git repo. Run `git init` if you need one!\n')
    assert os.listdir(plain) == []


def test_needs_a_session(nimbo, emulator, tree):
    r = nimbo("init", cwd=tree)
    assert (r.rc, r.out) == (1, 'Please login first. Run "nimbo login".\n')
    assert os.listdir(tree) == [".git"]
