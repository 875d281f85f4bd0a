"""Git's excludes file found the way git finds it, with git itself as the referee:
for each configuration the packaged files equal the files git does not ignore."""
import subprocess
import zipfile

import pytest

from test_archive import expected_by_git, git_env, make_archive, write

# The repository: the default global file ignores *.txt, the file a
# configuration names ignores *.key, another one *.data.
REPO = ["a.key", "b.data", "c.txt", "keep.py", "sub/e.key", "sub/f.txt"]
KEY = "*.key\n"
DATA = "*.data\n"
SET_KEY = "[core]\n\texcludesFile = ~/excludes\n"
SET_DATA = "[core]\n\texcludesFile = ~/other\n"
KEYS = {"a.key", "sub/e.key"}
TXT = {"c.txt", "sub/f.txt"}

# id, files (relative to the test folder; "{base}" is that folder), files that
# git would refuse (left out when git decides), what git must ignore, env.
CASES = [
    ("no setting", {}, {}, TXT, {}),
    ("plain absolute", {"home/.gitconfig": "[core]\n\texcludesfile = {base}/home/excludes\n"},
     {}, KEYS, {}),
    ("tilde", {"home/.gitconfig": SET_KEY}, {}, KEYS, {}),
    ("quoted with a blank",
     {"home/.gitconfig": '[core]\n\texcludesfile = "~/my  excludes"\n', "home/my  excludes": KEY},
     {}, KEYS, {}),
    ("semicolon comment", {"home/.gitconfig": "[core]\n\texcludesfile = ~/excludes ; mine\n"},
     {}, KEYS, {}),
    ("hash comment", {"home/.gitconfig": "[core]\n\texcludesfile = ~/excludes# mine\n"},
     {}, KEYS, {}),
    ("cases and one line", {"home/.gitconfig": "[CoRe] ExcludesFILE=~/excludes"},
     {}, KEYS, {}),
    ("escapes and continued line",
     {"home/.gitconfig": '[core]\n\texcludesfile = "~/odd\\"na\\\\me"\\\n\n',
      'home/odd"na\\me': KEY}, {}, KEYS, {}),
    ("include relative to the including file",
     {"home/.gitconfig": "[include]\n\tpath = dotfiles/git.inc\n",
      "home/dotfiles/git.inc": "[include]\n\tpath = more.inc\n",
      "home/dotfiles/more.inc": SET_KEY}, {}, KEYS, {}),
    ("include with tilde, overridden after it",
     {"home/.gitconfig": "[include]\n\tpath = ~/inc\n" + SET_KEY, "home/inc": SET_DATA},
     {}, KEYS, {}),
    ("xdg config", {"home/.config/git/config": SET_KEY}, {}, KEYS, {}),
    ("xdg config elsewhere", {"xdg/git/config": SET_KEY, "xdg/git/ignore": DATA},
     {}, KEYS, {"XDG_CONFIG_HOME": "{base}/xdg"}),
    ("home config after xdg config",
     {"home/.config/git/config": SET_DATA, "home/.gitconfig": SET_KEY}, {}, KEYS, {}),
    ("repository config after the global ones",
     {"home/.gitconfig": SET_DATA, "repo/.git/config": SET_KEY}, {}, KEYS, {}),
    ("relative name from the top of the work tree",
     {"repo/.git/config": "[core]\n\texcludesfile = sub/../local\n", "repo/local": KEY},
     {}, KEYS, {}),
    ("empty setting turns the default off",
     {"home/.gitconfig": "[core]\n\texcludesfile =\n"}, {}, set(), {}),
    ("subsection is another key",
     {"home/.gitconfig": '[core "x"]\n\texcludesfile = ~/excludes\n'}, {}, TXT, {}),
    ("malformed home config skipped",
     {"home/.config/git/config": SET_KEY},
     {"home/.gitconfig": SET_DATA + "[broken\n"}, KEYS, {}),
    ("malformed include skipped",
     {"home/.gitconfig": SET_KEY + "[include]\n\tpath = ~/bad.inc\n"},
     {"home/bad.inc": '[core]\n\texcludesfile = "~/other\n'}, KEYS, {}),
]


def place(base, rel, text):
    text = text.replace("{base}", str(base))
    if rel.startswith("repo/.git/config"):  # keep what `git init` wrote
        with open(base / rel, "a") as f:
            f.write(text)
    else:
        write(base, rel, text)


@pytest.mark.parametrize("files,malformed,git_ignores,extra_env",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_packaged_files_follow_git_config(tmp_path, env, files, malformed, git_ignores,
                                          extra_env):
    env = git_env({**env, **{k: v.replace("{base}", str(tmp_path)) for k, v in extra_env.items()}})
    repo = tmp_path / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True, env=env)
    for rel in REPO:
        write(repo, rel, "x")
    write(env["XDG_CONFIG_HOME"], "git/ignore", "*.txt\n")
    write(tmp_path, "home/excludes", KEY)
    write(tmp_path, "home/other", DATA)
    for rel, text in files.items():
        place(tmp_path, rel, text)

    # Git refuses to run with a malformed file: its verdict is taken without it.
    expected = expected_by_git(repo, repo, env)
    assert set(REPO) - set(expected) == git_ignores  # the case still means what it says
    for rel, text in malformed.items():
        place(tmp_path, rel, text)

    out = tmp_path / "out.zip"
    proc = make_archive(repo, out, env)
    assert proc.returncode == 0, proc.stderr
    with zipfile.ZipFile(out) as zf:
        assert sorted(zf.namelist()) == expected
