#!/bin/sh
# An agent CLI for the stream benchmark: announces itself, then answers the
# first user message with the events of $REPLAY_FILE and a result, and exits
# at the end of its input.
printf '%s\n' '{"type":"system","subtype":"init","session_id":"bench","tools":[],"capabilities":{"notification_channel":"stream-json-notification-v1","status_channel":"stream-json-status-v1","skill_load_channel":"stream-json-skill-load-v1"}}'
read -r _
cat "$REPLAY_FILE"
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"done","usage":{}}'
exec cat >/dev/null
