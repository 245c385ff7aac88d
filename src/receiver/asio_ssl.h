// Asio's OpenSSL layer on top of the program's Asio configuration. Only
// code that speaks TLS includes it, so that units without TLS (the syslog
// sink) do not pull OpenSSL in.
#pragma once

#include "receiver/asio.h"

#include <asio/ssl.hpp>
