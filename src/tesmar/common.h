#pragma once

// The local address sent with every configuration fetch.

#include <ifaddrs.h>
#include <string>

namespace tesmar {

// The address in dotted-decimal form when it is a non-loopback IPv4 address;
// empty text otherwise.
std::string toIP4(const struct sockaddr* addr);

// The first non-loopback IPv4 address in a list of interface addresses, in the
// list's order; empty text when there is none.
std::string firstIP4(const struct ifaddrs* list);

// firstIP4 over the system's list; empty text when it cannot be read.
std::string getLocalIP();

}  // namespace tesmar
