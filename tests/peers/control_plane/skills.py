"""Skills of an agent configuration: inline files, ZIP archives and their digests.

A skill given through the control API is one of:
  {"version": 3, "content": "# text of SKILL.md"}
  {"version": 3, "files": {"SKILL.md": "text", ...}}            text files
  {"version": 3, "files_base64": {"bin/x": "AAEC", ...}}       any bytes
  {"version": 3, "archive": true, "files": {...}}              served as a ZIP
  {"version": 3, "archive": true, "zip_base64": "..."}         ZIP bytes as given
  {"version": 3, "archive": true, "archive_size": N}           N bytes of "fill" (oversize tests)
  {"raw": <any JSON>}                                          sent unchanged
Optional keys: "sha256" (advertised digest instead of the real one; "" leaves the check out),
"unchanged_mode" ("auto": unchanged when the runner reported this version; "always"; "never").
"""
import base64
import hashlib
import io
import zipfile


class SkillError(ValueError):
    pass


class Skill:
    def __init__(self, slug: str, spec: dict):
        if not isinstance(spec, dict):
            raise SkillError(f"skill {slug}: must be an object")
        self.slug = slug
        self.spec = spec
        self.raw = spec.get("raw") if "raw" in spec else None
        self.has_raw = "raw" in spec
        self.version = spec.get("version", 1)
        if not self.has_raw and (not isinstance(self.version, int) or isinstance(self.version, bool)):
            raise SkillError(f"skill {slug}: version must be an integer")
        self.archive = bool(spec.get("archive", False))
        self.content = spec.get("content")
        self.files = {}
        for path, text in (spec.get("files") or {}).items():
            if not isinstance(text, str):
                raise SkillError(f"skill {slug}: files values must be text (use files_base64)")
            self.files[path] = text.encode()
        for path, b64 in (spec.get("files_base64") or {}).items():
            self.files[path] = base64.b64decode(b64)
        self.unchanged_mode = spec.get("unchanged_mode", "auto")
        if self.unchanged_mode not in ("auto", "always", "never"):
            raise SkillError(f"skill {slug}: unchanged_mode must be auto, always or never")
        self.archive_size = spec.get("archive_size")
        self.fill = str(spec.get("fill", "A")).encode()[:1] or b"A"
        if "zip_base64" in spec:
            self.zip = base64.b64decode(spec["zip_base64"])
        elif self.archive_size is None:
            self.zip = build_zip(self.files or {"SKILL.md": (self.content or "").encode()})
        else:
            self.zip = None
        self.digest = self._digest()

    def _digest(self) -> str:
        if self.zip is not None:
            return hashlib.sha256(self.zip).hexdigest()
        h = hashlib.sha256()
        chunk = self.fill * (1 << 20)
        left = int(self.archive_size)
        while left > 0:
            h.update(chunk[:min(left, len(chunk))])
            left -= len(chunk)
        return h.hexdigest()

    def advertised_sha256(self) -> str:
        return self.spec["sha256"] if "sha256" in self.spec else self.digest

    def document(self, reported_version, archives_supported: bool):
        """The skill's entry in the configuration document."""
        if self.has_raw:
            return self.raw
        unchanged = {"auto": reported_version is not None and reported_version == self.version
                     and self.version > 0,
                     "always": True, "never": False}[self.unchanged_mode]
        if unchanged:
            return {"version": self.version, "unchanged": True}
        if self.archive and archives_supported:
            entry = {"version": self.version, "archive": True}
            sha = self.advertised_sha256()
            if sha != "":
                entry["sha256"] = sha
            return entry
        entry = {"version": self.version}
        if self.content is not None:
            entry["content"] = self.content
        if self.files:
            entry["files"] = {p: base64.b64encode(b).decode() for p, b in self.files.items()}
        elif self.content is None and self.archive:
            entry["content"] = ""
        return entry

    def archive_chunks(self):
        """The archive's bytes, in pieces (an oversize archive is never held whole)."""
        if self.zip is not None:
            yield self.zip
            return
        chunk = self.fill * (1 << 20)
        left = int(self.archive_size)
        while left > 0:
            yield chunk[:min(left, len(chunk))]
            left -= len(chunk)

    def archive_length(self) -> int:
        return len(self.zip) if self.zip is not None else int(self.archive_size)


def build_zip(files: dict) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(files):
            z.writestr(path, files[path])
    return out.getvalue()


def parse_skills(specs) -> dict:
    if specs is None:
        return {}
    if not isinstance(specs, dict):
        raise SkillError("skills must be an object")
    return {slug: Skill(slug, spec) for slug, spec in specs.items()}
