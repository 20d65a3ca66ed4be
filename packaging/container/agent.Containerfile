# An agent image: Debian with git and the agent CLI, and the runner client
# copied from its own image. Build it after packaging/container/build.sh TAG:
#
#   podman build --build-arg RUNNER_TAG=TAG -t my-agent:TAG \
#     -f packaging/container/agent.Containerfile path/to/quandrel-dir
#
# The build context holds the agent CLI as ./quandrel (replace that COPY with
# how your CLI is installed).
ARG RUNNER_TAG=latest
FROM pelorin-runner:${RUNNER_TAG} AS runner

FROM docker.io/library/debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates git \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --uid 10001 --user-group --create-home --home-dir /home/agent agent \
 && install -d -o agent -g agent -m 0750 /work
COPY --from=runner /usr/local/bin/pelorin-runner-client /usr/local/bin/pelorin-runner-client
COPY --chmod=0755 quandrel /usr/local/bin/quandrel
# A new release is a new image: the runner never replaces itself here.
ENV PELORIN_RUNNER_CLIENT_CONTAINER=1 \
    PELORIN_RUNNER_WORKDIR=/work \
    QUANDREL_BIN=/usr/local/bin/quandrel
USER agent
WORKDIR /work
# Tokens come from the environment (a Secret in a cluster), never baked in.
ENTRYPOINT ["/usr/local/bin/pelorin-runner-client"]
