// Envelope: one received syslog message as the receivers hand it to the
// pipeline, and the handler types that carry it. It lives with the pipeline,
// the lower of the two units, so that the pipeline needs nothing of the
// receiver and the receiver (and every other source of lines, such as an
// intake session) builds envelopes for it.
//
//   pipeline::Envelope env;
//   env.ReceivedAt = base::Time::Now();
//   env.Listener = "tcp";
//   env.PeerIP = "192.0.2.7";
//   env.Payload = "<134>Jan  1 00:00:00 host app: hello";
//   env.Bytes = static_cast<int64_t>(env.Payload.size());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quillmarsh::pipeline {

// One received message.
struct Envelope {
  base::Time ReceivedAt;  // when the receiver took the message in, UTC
  std::string Listener;   // "udp", "tcp" or "tls"
  std::string PeerIP;     // sender host without port: 192.0.2.7, 2001:db8::1
  int64_t Bytes = 0;      // Payload.size()
  std::string Payload;    // the datagram, or one line without its ending; any bytes
};

// Receives every accepted message. Called concurrently from several threads.
using Handler = std::function<void(Envelope)>;
// Receives accepted messages in arrival order, several at a time (never an
// empty batch). Called concurrently from several threads.
using BatchHandler = std::function<void(std::vector<Envelope>&)>;

}  // namespace quillmarsh::pipeline
