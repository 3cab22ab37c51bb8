"""`nimbo completion bash|zsh|fish`: the scripts are loaded into the real shells, which are then
asked for completions."""
import os
import pty
import re
import select
import shutil
import subprocess
import time

import pytest

from conftest import NIMBO_BIN

COMMANDS = ["completion", "deploy", "init", "login", "logs", "ls", "predict", "push", "serve",
            "teardown", "version", "help"]


@pytest.fixture
def workdir(tmp_path):
    """A folder with files to complete after -f."""
    d = tmp_path / "work"
    (d / "models").mkdir(parents=True)
    (d / "nimbo.yml").write_text("")
    (d / "other.yml").write_text("")
    return d


def script(nimbo, shell):
    r = nimbo("completion", shell)
    assert (r.rc, r.err) == (0, "")
    return r.out


# --- bash ---------------------------------------------------------------------------------------

def bash_complete(script_path, cwd, words):
    """COMPREPLY for the command line split into words as bash splits it ("--file=x" is the three
    words "--file", "=", "x"); the last word is the one being completed. The completion function
    is the one the script registered for nimbo."""
    program = f"""
source {script_path}
spec=$(complete -p nimbo) || exit 3
function=${{spec#*-F }}; function=${{function%% *}}
COMP_WORDS=({" ".join(shell_quote(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE="${{COMP_WORDS[*]}}"; COMP_POINT=${{#COMP_LINE}}
"$function" nimbo "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
# Nothing of the function's is left in the user's shell.
[[ -z ${{options+set}}${{choices+set}}${{cur+set}}${{command+set}} ]] || exit 4
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd,
                       capture_output=True, text=True, timeout=30)
    assert (p.returncode, p.stderr) == (0, "")
    return sorted(line for line in p.stdout.splitlines() if line)


def shell_quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


@pytest.mark.parametrize("words, expected", [
    (["nimbo", ""], sorted(COMMANDS)),
    (["nimbo", "de"], ["deploy"]),
    (["nimbo", "-"], ["--config", "--help", "--lang", "--version", "-c", "-h", "-l", "-v"]),
    (["nimbo", "--lang", "fr", "p"], ["predict", "push"]),
    (["nimbo", "-c", "x", "-l", "=", "fr", "l"], ["login", "logs", "ls"]),
    (["nimbo", "--config", "o"], ["other.yml"]),
    (["nimbo", "--lang", ""], []),
    (["nimbo", "push", "--"], ["--detach", "--file", "--help", "--timeout", "--yes"]),
    (["nimbo", "push", "-"], ["--detach", "--file", "--help", "--timeout", "--yes", "-f", "-h",
                              "-y"]),
    (["nimbo", "push", "-f", ""], ["models", "nimbo.yml", "other.yml"]),
    (["nimbo", "push", "--file", "=", "n"], ["nimbo.yml"]),
    (["nimbo", "push", "--file", "=", ""], ["models", "nimbo.yml", "other.yml"]),
    (["nimbo", "push", "--timeout", ""], []),
    (["nimbo", "push", "m:latest", "-f", "x.yml", "--d"], ["--detach"]),
    (["nimbo", "init", "--file", "ot"], ["other.yml"]),
    (["nimbo", "serve", "-f", "ni"], ["nimbo.yml"]),
    (["nimbo", "deploy", "--"], ["--help", "--timeout"]),
    (["nimbo", "teardown", "--t"], ["--timeout"]),
    (["nimbo", "ls", "--"], ["--help", "--json"]),
    (["nimbo", "predict", "-"],
     ["--data", "--help", "--input", "--output", "-d", "-h", "-i", "-o"]),
    (["nimbo", "predict", "-d", ""], []),
    (["nimbo", "predict", "-i", ""], []),
    (["nimbo", "predict", "-o", "ni"], ["nimbo.yml"]),
    (["nimbo", "logs", "--f"], ["--follow"]),
    (["nimbo", "login", "--"], ["--console", "--debug", "--help"]),
    (["nimbo", "completion", ""], ["bash", "fish", "zsh"]),
    (["nimbo", "completion", "bash", ""], []),
    (["nimbo", "help", "te"], ["teardown"]),
    (["nimbo", "h", "v"], ["version"]),
    (["nimbo", "nope", "-"], []),
    # Arguments are the user's to type: model ids are not guessed, files are not offered.
    (["nimbo", "deploy", ""], []),
])
def test_bash(nimbo, tmp_path, workdir, words, expected):
    path = tmp_path / "nimbo.bash"
    path.write_text(script(nimbo, "bash"))
    assert bash_complete(path, workdir, words) == expected


def test_bash_on_a_terminal(nimbo, tmp_path, workdir):
    """Tab in an interactive bash that sourced the script completes a command and a switch."""
    path = tmp_path / "nimbo.bash"
    path.write_text(script(nimbo, "bash"))
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(workdir)
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                   {"PATH": os.environ["PATH"], "TERM": "dumb", "PS1": "$ ", "HOME": str(tmp_path),
                    "INPUTRC": "/dev/null"})
    try:
        seen = b""

        def read_until(text, timeout=10):
            nonlocal seen
            deadline = time.monotonic() + timeout
            while text not in seen:
                assert time.monotonic() < deadline, f"no {text!r} in {seen!r}"
                if select.select([terminal], [], [], 0.1)[0]:
                    seen += os.read(terminal, 4096)

        os.write(terminal, f"source {path}\n".encode())
        os.write(terminal, b"echo $((6*7))\n")
        read_until(b"42")
        os.write(terminal, b"nimbo dep\t--ti\t")
        read_until(b"nimbo deploy --timeout ")
        os.write(terminal, b"\x15exit\n")  # Ctrl-U drops the line
    finally:
        os.waitpid(pid, 0)
        os.close(terminal)


# --- fish ---------------------------------------------------------------------------------------

needs_fish = pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed")


@needs_fish
@pytest.mark.parametrize("line, expected", [
    ("nimbo de", ["deploy\tDeploy an existing model"]),
    ("nimbo p", ["predict\tSend a prediction to a live model", "push\tPush model to Nimbo"]),
    ("nimbo push --", ["--detach\tEnd once the model is LIVE instead of following its log",
                       "--file\tConfig file to specify the model.",
                       "--help\tshow help",
                       "--timeout\tGive up after waiting DURATION for LIVE (such as 90s or 10m)",
                       "--yes\tConfirm to overwrite if the model is already live."]),
    ("nimbo push -f o", ["other.yml"]),
    ("nimbo push --file=n", ["--file=nimbo.yml"]),
    ("nimbo ls --j", ["--json\tPrint the models as a JSON array of {\"name\", \"tag\", \"status\"}"]),
    ("nimbo completion ", ["bash", "fish", "zsh"]),
    ("nimbo --con", ["--config\tLoad configuration from FILE"]),
    ("nimbo help tea", ["teardown\tTeardown a model"]),
])
def test_fish(nimbo, tmp_path, workdir, line, expected):
    path = tmp_path / "nimbo.fish"
    path.write_text(script(nimbo, "fish"))
    p = subprocess.run(["fish", "--no-config", "-c", f"source {path}; complete -C {fish_quote(line)}"],
                       cwd=workdir, capture_output=True, text=True, timeout=30,
                       env={"PATH": os.environ["PATH"], "HOME": str(tmp_path)})
    assert (p.returncode, p.stderr) == (0, "")
    assert sorted(p.stdout.splitlines()) == sorted(expected)


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


# --- zsh ----------------------------------------------------------------------------------------

needs_zsh = pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")


# Drives an interactive zsh on a pseudo-terminal (zsh's own zpty): loads the script ($2: "source"
# or "fpath", from the folder $1), then for each further argument types it and a Tab, prints each
# match the completion system is given as a "<match>WORD" line and "<end>" after them, and clears
# the line.
ZSH_DRIVER = r"""
zmodload zsh/zpty
zpty z zsh -f -i
if [[ $2 == fpath ]]; then
  zpty -w z "PROMPT=''; fpath=($1 \$fpath); autoload -Uz compinit && compinit -u -D"
else
  zpty -w z "PROMPT=''; autoload -Uz compinit && compinit -u -D; source $1/_nimbo"
fi
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; (( $#hits )) || return 1
  local h; for h in $hits; do print -r -- "<match>$h"; done; builtin compadd "$@" }'
zpty -w z 'complete-and-mark() { zle complete-word; print -r -- "<end>" }; zle -N complete-and-mark'
zpty -w z 'bindkey "^I" complete-and-mark; print -r -- "<read""y>"'
zpty -r z out '*<ready>*'
for line in "${@:3}"; do
  zpty -w -n z "$line"$'\t'
  zpty -r z out '*<end>*'
  print -r -- $out
  zpty -w -n z $'\x15'  # Ctrl-U: the line is cleared
done
"""

ZSH_CASES = [
    ("nimbo ", COMMANDS),
    ("nimbo --lang fr p", ["predict", "push"]),
    ("nimbo push --", ["--detach", "--file", "--help", "--timeout", "--yes"]),
    ("nimbo push -f ", ["models", "nimbo.yml", "other.yml"]),
    ("nimbo push --file=o", ["other.yml"]),
    ("nimbo push --timeout ", []),
    ("nimbo ls --", ["--help", "--json"]),
    ("nimbo completion ", ["bash", "fish", "zsh"]),
    ("nimbo help te", ["teardown"]),
    ("nimbo deploy ", []),
]


@needs_zsh
@pytest.mark.parametrize("loaded", ["source", "fpath"])
def test_zsh(nimbo, tmp_path, workdir, loaded):
    (tmp_path / "_nimbo").write_text(script(nimbo, "zsh"))
    driver = tmp_path / "drive.zsh"
    driver.write_text(ZSH_DRIVER)
    lines = [line for line, _ in ZSH_CASES]
    p = subprocess.run(["zsh", "-f", str(driver), str(tmp_path), loaded, *lines], cwd=workdir,
                       capture_output=True, timeout=60,
                       env={"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TERM": "dumb"})
    assert p.returncode == 0, p.stderr
    answers = p.stdout.split(b"<end>")[:len(ZSH_CASES)]
    assert len(answers) == len(ZSH_CASES), p.stdout
    for (line, expected), answer in zip(ZSH_CASES, answers):
        matches = sorted(m.decode() for m in re.findall(rb"<match>([^\r\n]*)", answer))
        assert (line, matches) == (line, sorted(expected))


# --- The command itself -------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    ([], "Which shell? Try: nimbo completion bash|zsh|fish"),
    (["tcsh"], 'No completion for the shell "tcsh". Try: nimbo completion bash|zsh|fish'),
])
def test_an_unknown_shell(nimbo, args, message):
    r = nimbo("completion", *args)
    assert (r.rc, r.out, r.err) == (1, message + "\n", "")


def test_the_script_names_the_program_as_it_is_called(tmp_path):
    link = tmp_path / "nimbo-dev"
    link.symlink_to(os.path.realpath(NIMBO_BIN))
    p = subprocess.run([str(link), "completion", "bash"], capture_output=True, text=True)
    assert p.returncode == 0
    assert p.stdout.rstrip().endswith("complete -F _nimbo_dev_complete 'nimbo-dev'")
