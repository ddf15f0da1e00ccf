/*
 * Finds the machine's first usable IPv4 address by walking the system's interface list.
 */
#include "tesmar/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tesmar {

std::string toIP4(const struct sockaddr* addr) {
  // An interface without an address has a null ifa_addr, so null is normal input.
  if (addr == nullptr || addr->sa_family != AF_INET) return std::string();
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
  uint32_t host = ntohl(in->sin_addr.s_addr);
  if ((host >> 24) == 127) return std::string();  // 127.0.0.0/8 is loopback
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

std::string firstIP4(const struct ifaddrs* list) {
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::string ip = toIP4(a->ifa_addr);
    if (!ip.empty()) return ip;
  }
  return std::string();
}

std::string getLocalIP() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string();
  std::string ip = firstIP4(list);
  freeifaddrs(list);
  return ip;
}

}  // namespace tesmar
