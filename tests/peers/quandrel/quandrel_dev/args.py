"""The launch arguments. Strict on purpose: a malformed command line fails with exit code 2."""

VALUE_FLAGS = {
    "--input-format": "input_format",
    "--output-format": "output_format",
    "--workdir": "workdir",
    "--permission-mode": "permission_mode",
    "--session-id": "session_id",
    "--model": "model",
    "--effort": "effort",
    "--append-system-prompt": "append_system_prompt",
}
LIST_FLAGS = {"--allowedTools": "allowed_tools", "--disallowedTools": "disallowed_tools"}
BOOL_FLAGS = {"-p": "print", "--print": "print", "--include-partial-messages": "include_partial",
              "--version": "version", "-v": "version"}


class ArgError(ValueError):
    pass


def parse(argv):
    opts = {"print": False, "include_partial": False, "version": False,
            "allowed_tools": None, "disallowed_tools": None, "extra_args": [], "repeated": []}
    for key in VALUE_FLAGS.values():
        opts[key] = None
    seen = set()
    i = 0
    while i < len(argv):
        arg = argv[i]
        name, eq, inline = arg.partition("=") if arg.startswith("--") else (arg, "", "")
        if name in BOOL_FLAGS and not eq:
            opts[BOOL_FLAGS[name]] = True
        elif name in VALUE_FLAGS:
            if eq:
                value = inline
            else:
                if i + 1 >= len(argv):
                    raise ArgError(f"option {name} needs a value")
                i += 1
                value = argv[i]
            key = VALUE_FLAGS[name]
            if key in seen:
                opts["repeated"].append(name)
            seen.add(key)
            opts[key] = value
        elif name in LIST_FLAGS and not eq:
            values = []
            while i + 1 < len(argv) and not argv[i + 1].startswith("-"):
                i += 1
                values.append(argv[i])
            if not values:
                raise ArgError(f"option {name} needs at least one tool name")
            opts[LIST_FLAGS[name]] = (opts[LIST_FLAGS[name]] or []) + values
        else:
            opts["extra_args"].append(arg)
        i += 1
    return opts


def check_session_args(opts):
    """The checks of a stream-json launch (not of --version)."""
    if not opts["print"]:
        raise ArgError("stream-json sessions need -p")
    for key, flag in (("input_format", "--input-format"), ("output_format", "--output-format")):
        if opts[key] != "stream-json":
            raise ArgError(f"{flag} must be stream-json, got {opts[key]!r}")
    if not opts["workdir"]:
        raise ArgError("--workdir is required")
    if opts["permission_mode"] is None:
        raise ArgError("--permission-mode is required")
    if opts["repeated"]:
        raise ArgError("option given twice: " + ", ".join(opts["repeated"]))
