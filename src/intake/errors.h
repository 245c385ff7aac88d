// The errors of the intake manager and its sessions. Callers (the HTTP
// handlers above all) recognise them by identity with Is(), also after
// wrapping, never by their text.
#pragma once

#include "base/error.h"

namespace quillmarsh::intake {

inline const base::Error ErrManagerClosed = base::Error::Sentinel("intake manager closed");
inline const base::Error ErrSessionNotFound = base::Error::Sentinel("intake session not found");
inline const base::Error ErrTooManySessions =
    base::Error::Sentinel("too many concurrent intake sessions");
inline const base::Error ErrNoPortsAvailable = base::Error::Sentinel("no intake ports available");
inline const base::Error ErrInvalidSessionID = base::Error::Sentinel("invalid session id");
inline const base::Error ErrInvalidTTL = base::Error::Sentinel("invalid ttl_seconds");
inline const base::Error ErrCaptureEmpty = base::Error::Sentinel("capture session empty");
inline const base::Error ErrInvalidState =
    base::Error::Sentinel("invalid session state for operation");
inline const base::Error ErrInvalidFormats = base::Error::Sentinel("invalid formats");

}  // namespace quillmarsh::intake
