#!/bin/sh
# An agent CLI for host_turn_bench.py: reports its version, announces itself,
# then answers each user message with the events of $REPLAY_FILE and a result,
# writing the time the message arrived to $REPLAY_STAMPS.
for a in "$@"; do
  if [ "$a" = "--version" ]; then echo "quandrel 6.20.1 (replay)"; exit 0; fi
done
# The configuration paths the runner gave, as a real CLI reports them.
paths="{\"shared_config_dir\":\"$QUANDREL_CONFIG_DIR\",\"workspace_config_dir\":\"$QUANDREL_WORKSPACE_CONFIG_DIR\",\"mcp_config\":\"$QUANDREL_MCP_CONFIG\",\"skills_dirs\":[\"$QUANDREL_SKILLS_DIRS\"]}"
printf '%s\n' "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"bench\",\"model\":\"replay\",\"version\":\"6.20.1\",\"tools\":[\"team_ask_user\"],\"config_paths\":$paths,\"capabilities\":{\"notification_channel\":\"stream-json-notification-v1\",\"status_channel\":\"stream-json-status-v1\",\"skill_load_channel\":\"stream-json-skill-load-v1\",\"configurable_paths\":true}}"
while IFS= read -r line; do
  case "$line" in
    *'"type":"user"'*)
      date +%s.%N >> "$REPLAY_STAMPS"
      cat "$REPLAY_FILE"
      printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"bench","usage":{"output_tokens":1}}'
      ;;
  esac
done
