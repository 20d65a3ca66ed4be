"""The container packaging: packaging/container/build.sh builds the minimal image with Debian's
podman and with buildah, into a container storage of the test's own; the image is checked by
inspection (containers cannot run on the machines that test this): one layer holding exactly the
release executable, a non-root user, the runner as entry point, the upgrade at start switched
off. The agent image example and the cluster example are checked offline: yamllint, and how their
parts fit the runner and each other."""
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest
import yaml

from runner_harness import SHUTDOWN_BEYOND_GRACE
from test_upgrade_support import NEW, versioned_build

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONTAINER = ROOT / "packaging" / "container"
STATEFULSET = ROOT / "packaging" / "kubernetes" / "statefulset.yaml"
ENTRY = "/usr/local/bin/pelorin-runner-client"


@pytest.fixture
def storage(tmp_path):
    """Environment for podman and buildah with an image store of the test's own."""
    conf = tmp_path / "storage.conf"
    conf.write_text(f'[storage]\ndriver = "vfs"\ngraphroot = "{tmp_path}/graph"\nrunroot = "{tmp_path}/run"\n')
    return {**os.environ, "CONTAINERS_STORAGE_CONF": str(conf)}


def image_files(env, image, tmp_path):
    """Every entry of the image's layers: path -> (mode, content or None)."""
    archive = tmp_path / "image.tar"
    subprocess.run(["podman", "save", "--format", "docker-archive", "-o", str(archive), image], env=env,
                   check=True, capture_output=True, timeout=120)
    files = {}
    with tarfile.open(archive) as outer:
        [manifest] = json.load(outer.extractfile("manifest.json"))
        for layer in manifest["Layers"]:
            with tarfile.open(fileobj=io.BytesIO(outer.extractfile(layer).read())) as inner:
                for m in inner.getmembers():
                    data = inner.extractfile(m).read() if m.isfile() else None
                    files[m.name.lstrip("./")] = (m.mode, data)
    return files, len(manifest["Layers"])


@pytest.mark.parametrize("tool", ["podman", "buildah"])
def test_build_makes_a_one_file_non_root_image_of_the_release_executable(tool, storage, tmp_path):
    if shutil.which(tool) is None or shutil.which("podman") is None:
        pytest.skip(f"{tool} not installed")
    exe = versioned_build(NEW)
    env = {**storage, "PELORIN_CONTAINER_EXECUTABLE": exe, "PELORIN_CONTAINER_TOOL": tool}
    r = subprocess.run([str(CONTAINER / "build.sh"), NEW], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == f"pelorin-runner:{NEW}"

    [info] = json.loads(subprocess.run(["podman", "image", "inspect", f"pelorin-runner:{NEW}"], env=storage,
                                       check=True, capture_output=True, text=True).stdout)
    config = info["Config"]
    assert config["Entrypoint"] == [ENTRY]
    user = config["User"].split(":")
    assert user[0] not in ("", "0", "root") and user[1:] != ["0"], config["User"]
    assert "PELORIN_RUNNER_CLIENT_CONTAINER=1" in config["Env"]
    assert info["Labels"]["org.opencontainers.image.version"] == NEW

    files, layers = image_files(storage, f"pelorin-runner:{NEW}", tmp_path)
    assert layers == 1
    regular = {p: v for p, v in files.items() if v[1] is not None}
    assert list(regular) == [ENTRY.lstrip("/")], sorted(files)
    mode, data = regular[ENTRY.lstrip("/")]
    assert mode & 0o777 == 0o755
    assert hashlib.sha256(data).hexdigest() == hashlib.sha256(pathlib.Path(exe).read_bytes()).hexdigest()


def test_build_refuses_a_tag_that_is_not_a_release_version(storage):
    r = subprocess.run([str(CONTAINER / "build.sh"), "latest"], env=storage, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2 and "not a release version" in r.stderr


def test_the_agent_image_example_copies_the_runner_from_the_minimal_image():
    text = (CONTAINER / "agent.Containerfile").read_text()
    lines = [line.strip() for line in re.sub(r"\\\n", " ", text).splitlines()
             if line.strip() and not line.startswith("#")]
    froms = [line.split() for line in lines if line.startswith("FROM")]
    assert froms[0][1].startswith("pelorin-runner:") and froms[0][-1] == "runner"
    assert froms[-1][1].startswith("docker.io/library/debian:")
    run = " ".join(line for line in lines if line.startswith("RUN"))
    assert "git" in run.split() and "ca-certificates" in run.split()
    copy = [line.split() for line in lines if line.startswith("COPY --from=runner")]
    assert [c[2] for c in copy] == [ENTRY]
    env = " ".join(line for line in lines if line.startswith("ENV"))
    assert "PELORIN_RUNNER_CLIENT_CONTAINER=1" in env
    [user] = [line.split()[1] for line in lines if line.startswith("USER")]
    assert user not in ("root", "0")
    assert [line for line in lines if line.startswith("ENTRYPOINT")] == [f'ENTRYPOINT ["{ENTRY}"]']


def documents():
    return {d["kind"]: d for d in yaml.safe_load_all(STATEFULSET.read_text())}


@pytest.mark.skipif(shutil.which("yamllint") is None, reason="yamllint not installed")
def test_the_cluster_example_is_clean_yaml():
    r = subprocess.run(["yamllint", "-s", "-d",
                        "{extends: default, rules: {line-length: {max: 120}, document-start: disable}}",
                        str(STATEFULSET)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_cluster_example_fits_the_runner(client):
    docs = documents()
    assert set(docs) == {"Secret", "Service", "StatefulSet"}
    sts = docs["StatefulSet"]
    assert sts["apiVersion"] == "apps/v1"
    pod = sts["spec"]["template"]["spec"]
    [runner] = pod["containers"]
    env = {e["name"]: e for e in runner["env"]}

    # Selectors, the headless service and the claim template meet.
    labels = sts["spec"]["template"]["metadata"]["labels"]
    assert sts["spec"]["selector"]["matchLabels"].items() <= labels.items()
    assert docs["Service"]["spec"]["selector"].items() <= labels.items()
    assert sts["spec"]["serviceName"] == docs["Service"]["metadata"]["name"]
    [claim] = sts["spec"]["volumeClaimTemplates"]
    mounts = {m["name"]: m["mountPath"] for m in runner["volumeMounts"]}
    assert mounts[claim["metadata"]["name"]] == env["PELORIN_RUNNER_WORKDIR"]["value"]
    assert {v["name"] for v in pod["volumes"]} | {claim["metadata"]["name"]} == set(mounts)
    assert env["HOME"]["value"] in mounts.values() and env["HOME"]["value"] != env["PELORIN_RUNNER_WORKDIR"]["value"]

    # Tokens only from the Secret, as files in the folder the runner reads
    # credentials from; none in the environment or on the command line.
    secret = docs["Secret"]
    assert set(secret["stringData"]) <= {"join-token", "agent-token"}
    assert not [name for name in env if "TOKEN" in name], env
    [cred] = [v for v in pod["volumes"] if "secret" in v]
    assert cred["secret"]["secretName"] == secret["metadata"]["name"]
    assert cred["secret"]["defaultMode"] & 0o007 == 0
    [mount] = [m for m in runner["volumeMounts"] if m["name"] == cred["name"]]
    assert mount["readOnly"] is True and mount["mountPath"] == env["CREDENTIALS_DIRECTORY"]["value"]
    assert "TOKEN" not in json.dumps(runner.get("args", [])).upper()

    # The upgrade at start is off, and the stop fits the pod's grace period.
    assert env["PELORIN_RUNNER_CLIENT_CONTAINER"]["value"] == "1"
    grace = float(env["PELORIN_SHUTDOWN_GRACE"]["value"])
    assert pod["terminationGracePeriodSeconds"] == grace + SHUTDOWN_BEYOND_GRACE

    # The probes ask the status endpoint's port for its two paths.
    port = env["PELORIN_STATUS_ADDR"]["value"].rsplit(":", 1)[1]
    [named] = [p for p in runner["ports"] if p["name"] == runner["livenessProbe"]["httpGet"]["port"]]
    assert str(named["containerPort"]) == port
    assert runner["livenessProbe"]["httpGet"]["path"] == "/healthz"
    assert runner["readinessProbe"]["httpGet"]["path"] == "/readyz"
    assert runner["readinessProbe"]["httpGet"]["port"] == named["name"]

    # Non-root with a read-only root file system.
    assert pod["securityContext"]["runAsNonRoot"] is True and pod["securityContext"]["runAsUser"] != 0
    assert runner["securityContext"]["readOnlyRootFilesystem"] is True
    assert runner["securityContext"]["allowPrivilegeEscalation"] is False

    # Every runner variable and flag it sets is one the runner knows.
    usage = subprocess.run([client, "-h"], capture_output=True, text=True, timeout=30).stderr
    known = set(re.findall(r"\[\$(\w+)\]", usage)) | {"PELORIN_RUNNER_CLIENT_CONTAINER"}
    runner_vars = {n for n in env if n.startswith(("PELORIN_", "QUANDREL_"))}
    assert runner_vars <= known, runner_vars - known
    flags = [a for a in runner.get("args", []) if a.startswith("-")]
    assert all(f"  -{f.lstrip('-')} " in usage or f"  -{f.lstrip('-')}\n" in usage for f in flags), flags
