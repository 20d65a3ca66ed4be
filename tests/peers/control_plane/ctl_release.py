"""ctl.py subcommands for the release server (give its http URL as --url): `release ...`.
The fail, faults, clear-faults and requests subcommands work against it as well."""
import json

from client_release import ReleaseControl


def _show(value):
    print(json.dumps(value, indent=2, ensure_ascii=False))


def release_cmd(dev, a):
    rel = ReleaseControl(dev.url)
    if a.rel_action == "state":
        _show(rel.state())
    elif a.rel_action == "publish":
        options = {k: v for k, v in {"ref": a.ref, "file_name": a.file_name, "asset_keys": a.asset_key,
                                     "wrong_sha256": a.wrong_sha256 or None,
                                     "uppercase_sha256": a.uppercase_sha256 or None,
                                     "redirect_scheme": a.redirect_scheme, "sha256": a.sha256}.items()
                   if v is not None}
        if a.size is not None:
            _show(rel.publish(a.version, size=a.size, **options))
        else:
            content = open(a.file, "rb").read() if a.file else b""
            _show(rel.publish(a.version, content=content, **options))
    elif a.rel_action == "manifest":
        _show(rel.set_manifest(text=open(a.file, encoding="utf-8").read() if a.file else a.text))
    elif a.rel_action == "redirect":
        _show(rel.redirect(a.src, a.to, status=a.status, times=a.times, scheme=a.scheme))


def add_parsers(sub):
    p = sub.add_parser("release", help="drive the release server (--url is its http URL)")
    p.set_defaults(func=release_cmd)
    r = p.add_subparsers(dest="rel_action", required=True)
    r.add_parser("state")
    q = r.add_parser("publish", help="serve a package and a manifest naming it")
    q.add_argument("version")
    q.add_argument("--file", help="package file (default: empty)")
    q.add_argument("--size", type=int, help="package of this many filler bytes instead")
    q.add_argument("--ref", choices=["file", "url", "absolute", "redirect"])
    q.add_argument("--redirect-scheme", choices=["http", "https"])
    q.add_argument("--file-name")
    q.add_argument("--asset-key", action="append")
    q.add_argument("--sha256", help="advertise this digest")
    q.add_argument("--wrong-sha256", action="store_true")
    q.add_argument("--uppercase-sha256", action="store_true")
    q = r.add_parser("manifest", help="serve this manifest text as it is")
    g = q.add_mutually_exclusive_group(required=True)
    g.add_argument("--file")
    g.add_argument("--text")
    q = r.add_parser("redirect", help="answer SRC with a redirect to TO")
    q.add_argument("src")
    q.add_argument("to")
    q.add_argument("--status", type=int, default=302)
    q.add_argument("--times", type=int)
    q.add_argument("--scheme", choices=["http", "https"], help="TO is a path on this listener")
