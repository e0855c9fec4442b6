/*
 * Converts IPv4 or IPv6 text to network-order bytes through Winsock's inet_pton.
 */
#include "base/os/ip_literal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace et {

bool SystemParseIp(bool v6, const char* text, void* out) { return ::inet_pton(v6 ? AF_INET6 : AF_INET, text, out) == 1; }

}  // namespace et
