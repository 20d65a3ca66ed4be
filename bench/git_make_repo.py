#!/usr/bin/python3
"""Builds the benchmark repositories for bench/git_bench.sh.

  git_make_repo.py status DIR   100,000 files in 1,000 directories, committed,
                                then 10,000 changes: 6,000 modified, 2,000
                                deleted, 2,000 untracked
  git_make_repo.py diff DIR     one staged new file of about 62 MB of text (its diff
                                fits one snapshot's 64 MiB spool)
"""
import os
import subprocess
import sys

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")


def git(d, *args):
    subprocess.run(["git", "-C", d, "-c", "user.name=Bench", "-c", "user.email=b@example.invalid",
                    "-c", "init.defaultBranch=main", *args], check=True, env=ENV,
                   stdout=subprocess.DEVNULL)


def status_repo(d):
    os.makedirs(d)
    git(d, "init", "-q")
    for i in range(1000):
        sub = os.path.join(d, f"d{i:04}")
        os.mkdir(sub)
        for j in range(100):
            with open(os.path.join(sub, f"f{j:03}.txt"), "w") as f:
                f.write(f"file {i} {j}\n" * 4)
    git(d, "add", "-A")
    git(d, "commit", "-q", "-m", "base")
    n = 0
    for i in range(1000):
        sub = os.path.join(d, f"d{i:04}")
        for j in range(10):
            p = os.path.join(sub, f"f{j:03}.txt")
            if j < 6:
                with open(p, "a") as f:
                    f.write("changed\n")
            elif j < 8:
                os.remove(p)
            else:
                with open(os.path.join(sub, f"new{j}.txt"), "w") as f:
                    f.write("new\n")
            n += 1
    print(f"{d}: 100000 files, {n} changes")


def diff_repo(d):
    os.makedirs(d)
    git(d, "init", "-q")
    with open(os.path.join(d, "README"), "w") as f:
        f.write("bench\n")
    git(d, "add", "README")
    git(d, "commit", "-q", "-m", "base")
    line = "".join(chr(ord("a") + k % 26) for k in range(90))
    with open(os.path.join(d, "big.txt"), "w") as f:
        for i in range(615_000):
            f.write(f"{i:08} {line}\n")
    git(d, "-c", "core.bigFileThreshold=4294967295", "-c", "core.compression=1", "add", "big.txt")
    print(f"{d}: big.txt of {os.path.getsize(os.path.join(d, 'big.txt'))} bytes, staged")


if __name__ == "__main__":
    {"status": status_repo, "diff": diff_repo}[sys.argv[1]](sys.argv[2])
