"""Artifact uploads under faults, end to end: files that change once hashed,
store replies that are huge or break off, presigned URLs that are not plain.
kit_probe submits a job with one included file against the fake control plane
and the fake object store; every failure names that file, the first artifact."""
import os
import re

import pytest

from fake_controlplane import Reply, artifact_pb2, fake  # noqa: F401  (fixture)
from fake_store import SECRET
from test_kit import COLLECT, PUT_FAILED, UPLOAD, job, kit_env, run_probe, sha, store  # noqa: F401  (fixtures)

HTTP_FAILED = "Error in HTTP upload to artifact store: {url}"
# More than the loopback holds in flight while the store does not read, so a
# change made once the request's head is in lands before curl reads that far.
BIG = 32 << 20


def replace_by_folder(path):
    path.unlink()
    path.mkdir()


# (id, content, change, when: "urls" once hashed / "body" once the PUT's head is in, cause)
CHANGES = [
    ("rewritten-same-size", b"only", lambda p: p.write_bytes(b"ONLY"), "urls",
     "File {file} changed after it was hashed: its content no longer matches hash {hash}"),
    ("emptied", b"only", lambda p: p.write_bytes(b""), "urls",
     "File {file} changed after it was hashed: its content no longer matches hash {hash}"),
    ("replaced-by-folder", b"only", replace_by_folder, "urls", "Is a directory (os error 21)"),
    ("truncated-while-sent", None, lambda p: os.truncate(p, BIG // 2), "body",
     f"File {{file}} changed while it was uploaded: it ended after {BIG // 2} of the {BIG} bytes announced"),
]


@pytest.mark.parametrize("content,change,when,cause", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_file_changed_after_hashing_fails_its_upload(fake, store, kit_env, tmp_path, content, change, when, cause):
    path = tmp_path / "only.bin"
    content = content if content is not None else os.urandom(1 << 20) * (BIG >> 20)
    path.write_bytes(content)
    h = sha(content)
    if when == "urls":
        store.urls(fake, before=lambda asked: change(path) if asked == h else None)
    else:
        store.before_body = lambda request: change(path) if request.startswith(f"/bucket/{h}?") else None
    r = run_probe(job(includes=[str(path)]), kit_env, tmp_path)
    url = f"http://127.0.0.1:{store.port}/bucket/{h}?<redacted>"
    lines = [line.format(file=path, url=url, hash=h) for line in [UPLOAD, *COLLECT, PUT_FAILED, HTTP_FAILED, cause]]
    assert r.returncode == 1 and r.stdout == "error: " + "\n".join(lines) + "\n", r.stdout + r.stderr
    # The store never got a whole body under a hash it does not match.
    assert not [p for p in store.puts if p.path == f"/bucket/{h}" and p.complete]
    assert not fake.calls_to("CreateEnvironment")


# (id, store answer, reply body padded to, reply body cut after, last report lines; None: success)
REPLIES = [
    ("error-body-huge", (403, "<Error><Message>"), BIG, None, "bounded"),
    ("ok-body-huge", (200, ""), BIG, None, None),
    ("error-body-cut", (403, "<Error><Message>denied</Message></Error>"), 1000, 20,
     ["Artifact store upload failed with status (403)", "transfer closed with 980 bytes remaining to read"]),
    ("ok-body-cut", (200, "fine"), 1000, 20, None),
]


@pytest.mark.parametrize("answer,size,cut,last", [c[1:] for c in REPLIES], ids=[c[0] for c in REPLIES])
def test_store_replies_are_read_within_bounds(fake, store, kit_env, tmp_path, answer, size, cut, last):
    store.answer, store.reply_size, store.reply_cut = answer, size, cut
    (tmp_path / "only.txt").write_text("only")
    r = run_probe(job(includes=[str(tmp_path / "only.txt")]), kit_env, tmp_path)
    if last is None:
        assert r.stdout == "ok\n", r.stdout + r.stderr
        assert fake.calls_to("CreateEnvironment")
        return
    url = f"http://127.0.0.1:{store.port}/bucket/{sha(b'only')}?<redacted>"
    head = [UPLOAD, *COLLECT, PUT_FAILED.format(file=tmp_path / "only.txt", url=url)]
    assert r.returncode == 1 and r.stdout.startswith("error: " + "\n".join(head) + "\n"), r.stdout[:2000] + r.stderr
    tail = r.stdout.splitlines()[len(head):]
    if last == "bounded":
        # The message runs to the end of the body taken in, and only a prefix is.
        prefix = "Artifact store upload failed with status (403), error: "
        assert len(tail) == 1 and tail[0].startswith(prefix + "x")
        assert set(tail[0][len(prefix):]) == {"x"} and len(tail[0]) < 100_000
    else:
        assert tail == last


# (id, presigned URL ({port}, {hash}, {secret}), store answer, URL as shown, report lines after the PUT's)
URLS = [
    ("nul", "http://127.0.0.1:{port}/bucket/{hash}\0tail?{secret}", None,
     "http://127.0.0.1:{port}/bucket/{hash}\\0tail?<redacted>",
     [HTTP_FAILED, "URL using bad/illegal format or missing URL"]),
    ("control-characters", "http://127.0.0.1:{port}/bucket/{hash}\r\nX-Injected: 1?{secret}", None,
     "http://127.0.0.1:{port}/bucket/{hash}\\r\\nX-Injected: 1?<redacted>",
     [HTTP_FAILED, "URL using bad/illegal format or missing URL"]),
    ("user-information", "http://user:s3cr3t@127.0.0.1:{port}/bucket/{hash}?{secret}", (403, "no"),
     "http://<redacted>@127.0.0.1:{port}/bucket/{hash}?<redacted>",
     ["Artifact store upload failed with status (403), error: no"]),
]


@pytest.mark.parametrize("template,answer,shown,last", [c[1:] for c in URLS], ids=[c[0] for c in URLS])
def test_presigned_urls_are_refused_or_shown_redacted(fake, store, kit_env, tmp_path, template, answer, shown, last):
    def urls(call):
        h = call.request.sha256_hashes[0]
        url = template.format(port=store.port, hash=h, secret=SECRET)
        return Reply(artifact_pb2.GetArtifactUploadUrlsResponse(
            upload_urls=[artifact_pb2.UploadUrl(s3_presigned_upload_url=url)]))
    fake.on("GetArtifactUploadUrls", urls)
    store.answer = answer
    kit_env["TARN_LOG"] = "info"
    (tmp_path / "only.txt").write_text("only")
    r = run_probe(job(includes=[str(tmp_path / "only.txt")]), kit_env, tmp_path)
    h = sha(b"only")
    url = shown.format(port=store.port, hash=h)
    lines = [line.format(file=tmp_path / "only.txt", url=url) for line in [UPLOAD, *COLLECT, PUT_FAILED, *last]]
    assert r.returncode == 1 and r.stdout == "error: " + "\n".join(lines) + "\n", r.stdout + r.stderr
    assert f'to "{url}"' in r.stderr  # the log record
    assert "s3cr3t" not in r.stdout + r.stderr and "\nX-Injected" not in r.stdout + r.stderr
    # Only a URL that parses whole is sent.
    assert [p.path for p in store.puts if h in p.path] == ([f"/bucket/{h}"] if answer else [])


def test_a_store_that_answers_before_taking_the_body_fails_the_upload(fake, store, kit_env, tmp_path):
    # The socket buffers took 2.6 MiB of a 3 MiB body while the store read
    # none of it: BIG is far beyond what they hold, so the body never went out whole.
    store.answer_early = True
    path = tmp_path / "big.bin"
    path.write_bytes(os.urandom(1 << 20) * (BIG >> 20))
    r = run_probe(job(includes=[str(path)]), kit_env, tmp_path)
    url = f"http://127.0.0.1:{store.port}/bucket/{sha(path.read_bytes())}?<redacted>"
    head = [line.format(file=path, url=url) for line in [UPLOAD, *COLLECT, PUT_FAILED, HTTP_FAILED]]
    assert r.returncode == 1 and r.stdout.startswith("error: " + "\n".join(head) + "\n"), r.stdout + r.stderr
    # Whether curl reads the 200 before the store's close breaks its sending,
    # and whether it then sees the reset, is a race; the body never goes out
    # whole either way.
    rest = r.stdout.splitlines()[len(head):]
    if rest and rest[0].startswith("Artifact store answered"):
        assert re.fullmatch(rf"Artifact store answered with status \(200\) before taking the whole body: "
                            rf"\d+ of {BIG} bytes sent", rest[0]), rest
        rest = rest[1:]
    else:
        assert len(rest) == 1, rest  # the reset, before the answer was read
    assert len(rest) <= 1 and all(line.startswith(("Send failure: ", "Recv failure: ")) for line in rest), rest
    assert not fake.calls_to("CreateEnvironment") and not fake.calls_to("CreateJob")
