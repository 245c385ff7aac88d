// The one way this program includes Asio: the standalone distribution (no
// Boost), with its OpenSSL layer. Include this instead of <asio.hpp> so every
// translation unit sees the same configuration.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif

#include <asio.hpp>
#include <asio/ssl.hpp>
