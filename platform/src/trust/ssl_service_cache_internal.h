// Key builders of the service cache, shared with its tests.
#pragma once

#include <string>

#include "ssl_chello.h"

// Lower-case hexadecimal of the client key: client address, then the JA3
// fingerprint and SNI when ja3 is given, else the versions, SNI, ALPN and raw
// offer lists of the ClientHello (the key bytes cut at 2048). The server
// address stands in for a missing SNI.
std::string ssl_service_client_key(const struct ssl_chello *chello, const std::string &client_addr,
                                   const std::string &server_addr, const char *ja3);

// Lower-case hexadecimal of "<server address>:<server port>:<sni or null>:".
std::string ssl_service_server_key(const std::string &server_addr, const std::string &server_port, const char *sni);
