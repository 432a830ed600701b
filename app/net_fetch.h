// Network look-ups of the start-up: the reachability probe and the
// download of the push certificate. Both block the calling thread for a
// bounded time.
#pragma once

#include <string>

// True when a connection to the address's host and port (an http or https
// address) can be made within timeoutMs. An empty address is unreachable.
bool ProbeAddress(const std::string& address, long timeoutMs = 3000);

// Downloads the certificate file over verified HTTPS (peer and host name
// checked against the system's trusted roots, or against caFile when given)
// into a temporary file beside target, checks that it holds a PEM block,
// and moves it over target with mode 0600. On any failure target is left as
// it was and error says why. Only https addresses are accepted; the answer
// may be at most maxBytes.
bool FetchCertificate(const std::string& url, const std::string& target, std::string& error,
                      const std::string& caFile = {}, size_t maxBytes = 1 << 20);
