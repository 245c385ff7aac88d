#!/usr/bin/env bash
# Starts the browser interface: the web page and its API on ADDR (default
# 127.0.0.1:8080). Settings live in the user's configuration directory; the
# dead-letter file goes under var/. Stop it with Ctrl-C.
set -euo pipefail
BIN=${1:-build/quillmarsh}
ADDR=${2:-127.0.0.1:8080}
cd "$(dirname "$0")/.."
mkdir -p var
cat <<MSG
QuillMarsh browser interface: open http://${ADDR}/
The capture screen's listener takes syslog on udp and tcp 127.0.0.1:5514 by default:
  logger --server 127.0.0.1 --port 5514 --udp --rfc3164 -t sshd 'Failed password for root from 203.0.113.5 port 4711 ssh2'
MSG
exec "$BIN" -ui "$ADDR" -dlq var/dlq.jsonl -taxonomy var/taxonomy
