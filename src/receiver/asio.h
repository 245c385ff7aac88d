// The one way this program includes Asio: the standalone distribution (no
// Boost). Include this instead of <asio.hpp> so every translation unit sees
// the same configuration; receiver/asio_ssl.h adds the OpenSSL layer for the
// code that speaks TLS (and links OpenSSL).
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif

// Asio 1.18 recognises C++20 coroutines under GCC only; clang (the sanitizer
// builds) has them just the same.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine) && \
    __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif

#include <asio.hpp>
