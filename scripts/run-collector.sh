#!/usr/bin/env bash
# Starts the headless collector on loopback with the built-in catalog and
# writes LEEF, CEF and ECS files under var/. Stop it with Ctrl-C.
set -euo pipefail
BIN=${1:-build/quillmarsh}
cd "$(dirname "$0")/.."
mkdir -p var
ADDR=127.0.0.1:5514
cat <<MSG
QuillMarsh collector on udp and tcp ${ADDR}; output in var/out.leef, var/out.cef, var/out.ecs.jsonl
Send it a line from another terminal:
  logger --server 127.0.0.1 --port 5514 --udp --rfc3164 -t sshd 'Failed password for root from 203.0.113.5 port 4711 ssh2'
MSG
exec "$BIN" -no-ui -udp "$ADDR" -tcp "$ADDR" \
  -out-leef var/out.leef -out-cef var/out.cef -out-ecs var/out.ecs.jsonl \
  -dlq var/dlq.jsonl -taxonomy var/taxonomy
