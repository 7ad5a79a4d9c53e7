// IP literal parsing: strict dotted-quad IPv4 and RFC 4291 text IPv6.
#include "lib/url/ip_address.h"

#include <algorithm>

#include "lib/base/chars.h"
#include "lib/base/strings.h"

namespace bm::url {
namespace {

// Each of the four parts reads at most three digits, so "1234.0.0.1" stops after "123", finds '4'
// where a '.' must be, and fails.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && isAsciiDigit(text[i]) && i - start < 3)
      value = value * 10 + (text[i++] - '0');
    std::size_t length = i - start;
    // A leading zero is refused: some readers take it as octal, so "010" is ambiguous.
    if (length == 0 || (length > 1 && text[start] == '0') || value > 255) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return bytes;
}

std::optional<IpAddress> parseIpv6(std::string_view text) {
  IpAddress address{};
  int ellipsis = -1;  // where "::" stands, as a byte index
  std::size_t filled = 0;
  std::size_t i = 0;
  // A leading "::" is consumed here because the loop expects a group first. The text "::" alone is
  // all zeros.
  if (text.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) return address;
  }
  while (i < text.size()) {
    std::size_t start = i;
    unsigned group = 0;
    while (i < text.size() && hexDigitValue(text[i]) >= 0 && i - start < 4) {
      group = group * 16 + static_cast<unsigned>(hexDigitValue(text[i++]));
    }
    if (i == start) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
      // An IPv4 tail fills the last four bytes.
      if ((ellipsis < 0 && filled != 12) || filled + 4 > address.size()) return std::nullopt;
      // The tail is reparsed from the group's start, so the hex value just read from its decimal
      // digits is discarded.
      auto tail = parseIpv4(text.substr(start));
      if (!tail) return std::nullopt;
      std::copy(tail->begin(), tail->end(), address.begin() + static_cast<long>(filled));
      filled += 4;
      i = text.size();
      break;
    }
    if (i < text.size() && hexDigitValue(text[i]) >= 0) return std::nullopt;  // five hex digits
    if (filled + 2 > address.size()) return std::nullopt;
    address[filled++] = static_cast<std::uint8_t>(group >> 8);
    address[filled++] = static_cast<std::uint8_t>(group & 0xff);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    // A second colon records where "::" stands as a byte index. A second "::" is refused.
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  // The bytes after "::" are shifted to the end and the gap is zeroed. For "1::2", filled is 4 and
  // ellipsis is 2, so bytes 2..3 move to 14..15 and bytes 2..13 become 0. The copy runs from the
  // last byte so the overlap is not overwritten.
  if (filled < address.size()) {
    if (ellipsis < 0) return std::nullopt;
    std::size_t moved = filled - static_cast<std::size_t>(ellipsis);
    std::size_t gap = address.size() - filled;
    for (std::size_t k = moved; k-- > 0;) {
      address[static_cast<std::size_t>(ellipsis) + gap + k] =
          address[static_cast<std::size_t>(ellipsis) + k];
    }
    std::fill_n(address.begin() + ellipsis, gap, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return address;
}

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  auto ipv4 = parseIpv4(text);
  if (!ipv4) return std::nullopt;
  IpAddress address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::copy(ipv4->begin(), ipv4->end(), address.begin() + 12);
  return address;
}

bool isIpv4Mapped(const IpAddress& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

bool isLoopbackIp(std::string_view text) {
  std::optional<IpAddress> address = parseIp(text);
  if (!address) return false;
  if (isIpv4Mapped(*address)) return (*address)[12] == 127;
  static constexpr IpAddress kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *address == kIpv6Loopback;
}

bool isLoopbackHost(std::string_view hostname) {
  return equalsIgnoreCase(hostname, "localhost") || isLoopbackIp(hostname);
}

}  // namespace bm::url
