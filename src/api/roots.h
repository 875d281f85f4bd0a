// The system's root certificates, as the control-plane channel and the
// artifact uploads trust them: $SSL_CERT_FILE and $SSL_CERT_DIR when either
// is set, else OpenSSL's default bundle (or folder). Reading and checking
// every certificate takes tens of milliseconds, so the result is kept per
// process for the settings it was read under, forked children included.
#pragma once

#include <string>

#include "core/error.h"

namespace tarn::api {

// The PEM text of every readable certificate. Fails when not one certificate
// can be read.
Result<std::string> load_root_certificates();

// Whether at least one such certificate can be read (cheaper: stops at the
// first).
bool has_root_certificate();

// A text that differs whenever the settings that choose the certificates do.
std::string roots_key();

}  // namespace tarn::api
