"""The package archive as other tools see it: Python's zipfile, Info-ZIP's unzip,
and git's own idea of which files are ignored."""
import os
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build" / "cmake"))
ARCHIVE = BUILD / "archive_bench"
NOW = 1700000000  # 2023-11-14 22:13:20 UTC


def make_archive(src, zip_path, env, *extra):
    proc = subprocess.run([str(ARCHIVE), str(src), str(zip_path), "--now", str(NOW), *extra],
                          env=env, capture_output=True, text=True, timeout=120)
    return proc


def write(base, rel, content=b""):
    path = Path(base) / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def test_archive_reads_back_with_zipfile_and_unzip(tmp_path, env):
    src = tmp_path / "src"
    big = b"".join(b"row %d of the big file\n" % (i * 7919 % 100003) for i in range(200000))
    files = {
        "job.py": b"print('hi')\n",
        "empty.txt": b"",
        "pkg/__init__.py": b"",
        "pkg/deep/er/data.bin": bytes(range(256)) * 300,
        "caf\u00e9/na\u00efve.txt": "non-ASCII name".encode(),
        "big.log": big,
    }
    for rel, content in files.items():
        write(src, rel, content)
    os.chmod(src / "job.py", 0o600)
    write(tmp_path, "target.txt", b"through a link")
    (src / "link.txt").symlink_to(tmp_path / "target.txt")
    files["link.txt"] = b"through a link"

    zip_path = tmp_path / "package.zip"
    proc = make_archive(src, zip_path, env)
    assert proc.returncode == 0, proc.stderr

    with zipfile.ZipFile(zip_path) as zf:
        assert zf.testzip() is None
        assert sorted(zf.namelist()) == sorted(files)
        for info in zf.infolist():
            assert not info.is_dir()
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert info.date_time == (2023, 11, 14, 22, 13, 20)
            assert info.external_attr >> 16 == 0o100755
            assert info.create_system == 3
            assert bool(info.flag_bits & 0x800) == (not info.filename.isascii()), info.filename
            assert info.flag_bits & 0x8 == 0  # no data descriptor
            assert zf.read(info) == files[info.filename]
        # A small entry's data is exactly zlib's level 6 raw stream.
        info = zf.getinfo("job.py")
    with open(zip_path, "rb") as f:
        f.seek(info.header_offset + 26)
        name_len, extra_len = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
        f.seek(info.header_offset + 30 + name_len + extra_len)
        raw = f.read(info.compress_size)
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8)
    assert raw == c.compress(files["job.py"]) + c.flush()

    unzip = subprocess.run(["unzip", "-t", str(zip_path)], capture_output=True, text=True)
    assert unzip.returncode == 0, unzip.stdout + unzip.stderr
    assert "No errors detected" in unzip.stdout


def test_same_bytes_whatever_the_thread_count(tmp_path, env):
    src = tmp_path / "src"
    for i in range(60):
        write(src, f"d{i % 5}/f{i}.txt", (f"file {i} " * (i * 50)).encode())
    write(src, "big.bin", b"".join(b"%d\n" % (i * i % 9973) for i in range(400000)))
    outputs = []
    for threads in ("1", "3", "8"):
        out = tmp_path / f"t{threads}.zip"
        proc = make_archive(src, out, env, "--threads", threads)
        assert proc.returncode == 0, proc.stderr
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]


def test_empty_and_missing_folders(tmp_path, env):
    (tmp_path / "empty").mkdir()
    for src in ("empty", "missing"):
        out = tmp_path / f"{src}.zip"
        proc = make_archive(tmp_path / src, out, {**env, "TARN_LOG": "info"})
        assert proc.returncode == 0, proc.stderr
        assert out.stat().st_size == 22
        assert "Created package is 22 bytes" in proc.stderr
        with zipfile.ZipFile(out) as zf:
            assert zf.namelist() == []
    assert "Error reading directory entry: " + str(tmp_path / "missing") in proc.stderr


def test_more_entries_than_the_classic_end_record_counts(tmp_path, env):
    src = tmp_path / "many"
    count = 65600
    for d in range(41):
        (src / f"d{d}").mkdir(parents=True)
    for i in range(count):
        (src / f"d{i % 41}" / f"f{i}").touch()
    out = tmp_path / "many.zip"
    proc = make_archive(src, out, env)
    assert proc.returncode == 0, proc.stderr
    with zipfile.ZipFile(out) as zf:
        assert len(zf.infolist()) == count
    unzip = subprocess.run(["unzip", "-tq", str(out)], capture_output=True, text=True)
    assert unzip.returncode == 0, unzip.stdout + unzip.stderr


# A repository whose ignore rules exercise git's syntax: nested files,
# negations, "**", folder-only rules, anchoring, escapes, info/exclude and the
# global excludes file.
REPO_FILES = {
    ".gitignore": "\n".join([
        "# comment",
        "*.log",
        "!important.log",
        "build/",
        "/root_only.txt",
        "docs/**/*.tmp",
        "**/cache",
        "a/**",
        "!a/keep/",
        "trailing_space\\ ",
        "\\#hash.txt",
        "*.[oa]",
        "tmp?/",
        "spaces_after   ",
        "",
    ]),
    "src/.gitignore": "!debug.log\n*.py[cod]\ngenerated/\n/local_only\n",
    "deep/nested/.gitignore": "*\n!*.keep\n!*/\n",
    "src/main.py": "", "src/debug.log": "", "src/other.log": "", "important.log": "",
    "x.log": "", "src/build/out.bin": "", "src/build.txt": "", "build/x": "",
    "root_only.txt": "", "src/root_only.txt": "", "docs/a/b/c.tmp": "", "docs/c.tmp": "",
    "docs/readme.md": "", "notdocs/c.tmp": "", "src/cache/x.txt": "", "cache/y": "",
    "a/file.txt": "", "a/keep/k.txt": "", "secret.txt": "", "src/secret.txt": "",
    "notes.bak": "", "src/notes.bak": "", "#hash.txt": "", "trailing_space ": "",
    "tmp1/f": "", "tmpx.txt": "", "lib.o": "", "lib.a": "", "lib.c": "", "src/x.pyc": "",
    "src/generated": "", "src/sub/generated/g.txt": "", "src/local_only": "",
    "src/sub/local_only": "", "deep/nested/x.txt": "", "deep/nested/y.keep": "",
    "deep/nested/more/z.keep": "", "deep/nested/more/z.txt": "", "spaces_after": "",
    ".hidden": "", "src/.hidden_dir/f": "", "caf\u00e9.log": "", "caf\u00e9.txt": "",
}


def make_repo(base, env):
    repo = base / "repo"
    repo.mkdir()
    subprocess.run(["git", "init", "-q", str(repo)], check=True, env=env)
    for rel, content in REPO_FILES.items():
        write(repo, rel, content)
    write(repo, ".git/info/exclude", "secret.txt\n")
    return repo


def git_env(env):
    return {**env, "GIT_CONFIG_NOSYSTEM": "1"}


def expected_by_git(repo, src, env):
    """Files under src that git does not ignore and that have no hidden component."""
    candidates = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = [d for d in dirnames if d != ".git"]
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), src)
            if not any(part.startswith(".") for part in rel.split(os.sep)):
                candidates.append(rel)
    in_repo = [os.path.relpath(os.path.join(src, c), repo) for c in candidates]
    # Bytes, not text: text mode would turn a carriage return in a name into a line feed.
    proc = subprocess.run(["git", "check-ignore", "--no-index", "--stdin", "-z"], cwd=repo,
                          input=b"".join(os.fsencode(p) + b"\0" for p in in_repo),
                          capture_output=True, env=git_env(env))
    assert proc.returncode in (0, 1), proc.stderr
    ignored = {os.fsdecode(p) for p in proc.stdout.split(b"\0") if p}
    return sorted(c for c, r in zip(candidates, in_repo) if r not in ignored)


@pytest.mark.parametrize("subfolder", ["", "src"])
@pytest.mark.parametrize("global_file", ["xdg", "core.excludesFile"])
def test_walker_agrees_with_git(tmp_path, env, subfolder, global_file):
    env = git_env(env)
    repo = make_repo(tmp_path, env)
    home = Path(env["HOME"])
    if global_file == "xdg":
        write(env["XDG_CONFIG_HOME"], "git/ignore", "*.bak\n")
    else:
        write(env["XDG_CONFIG_HOME"], "git/ignore", "*.txt\n")  # replaced by the setting below
        write(home, ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n")
        write(home, "my-excludes", "*.bak\nlib.c\n")
    src = repo / subfolder if subfolder else repo
    expected = expected_by_git(repo, src, env)
    assert "important.log" in expected or subfolder  # the fixture still means something
    out = tmp_path / "out.zip"
    proc = make_archive(src, out, env)
    assert proc.returncode == 0, proc.stderr
    with zipfile.ZipFile(out) as zf:
        assert sorted(zf.namelist()) == expected


def test_ignore_lines_far_too_long_for_a_recursive_matcher(tmp_path, env):
    # A cloned repository can hold any ignore file. Runs of "**/" mean what
    # one "**/" means, so git (which itself overflows on the long form) judges
    # the short form, and the archive must follow it for the long one.
    env = git_env(env)
    repo = tmp_path / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True, env=env)
    for rel in ("a/b/c.log", "a/b/d.txt", "keep/q/x.txt", "x.txt", "top.log", "keep/x.txt"):
        write(repo, rel)

    def rules(units):
        return "**/" * units + "*.log\n" + "keep/" + "**/" * units + "x.txt\n"

    write(repo, ".gitignore", rules(1))
    expected = expected_by_git(repo, repo, env)
    assert expected == ["a/b/d.txt", "x.txt"]
    write(repo, ".gitignore", rules(100000))
    out = tmp_path / "out.zip"
    proc = make_archive(repo, out, env)
    assert proc.returncode == 0, proc.stderr
    with zipfile.ZipFile(out) as zf:
        assert sorted(zf.namelist()) == expected


def test_character_classes_agree_with_git(tmp_path, env):
    # Git reads "[[:space:]]" and the other classes with its own ASCII table,
    # whose space has no vertical tab or form feed: "space_\v" is uploaded.
    env = git_env(env)
    repo = tmp_path / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True, env=env)
    classes = ["alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
               "space", "upper", "xdigit"]
    write(repo, ".gitignore", "".join(f"{c}_[[:{c}:]]\n" for c in classes))
    for c in classes:
        for b in range(1, 128):
            if chr(b) != "/":
                write(repo, f"{c}_{chr(b)}")
    expected = expected_by_git(repo, repo, env)
    assert "space_\v" in expected and "space_\t" not in expected  # the fixture still means something
    out = tmp_path / "out.zip"
    proc = make_archive(repo, out, env)
    assert proc.returncode == 0, proc.stderr
    with zipfile.ZipFile(out) as zf:
        assert sorted(zf.namelist()) == expected
