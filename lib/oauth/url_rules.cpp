// URL splitting, address classification and form encoding for the sign-in checks.
#include "lib/oauth/url_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace bm::oauth {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < text.size() && isDigit(text[n]) && n < 3) value = value * 10 + (text[n++] - '0');
    // No empty parts, no leading zeros (they would read as octal elsewhere), no overflow.
    if (n == 0 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::vector<std::uint16_t> head, tail;
  bool compressed = false;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::vector<std::uint16_t>& groups = compressed ? tail : head;
    std::size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    if (group.find('.') != std::string_view::npos && end == std::string_view::npos) {
      ipv4 = parseIpv4(group);
      if (!ipv4) return std::nullopt;
      text = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.starts_with(":")) {
      if (compressed) return std::nullopt;
      compressed = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  std::size_t total = head.size() + tail.size() + (ipv4 ? 2 : 0);
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::size_t at = 0;
  for (std::uint16_t g : head) {
    out[at++] = static_cast<std::uint8_t>(g >> 8);
    out[at++] = static_cast<std::uint8_t>(g);
  }
  at = 16 - (tail.size() * 2) - (ipv4 ? 4 : 0);
  for (std::uint16_t g : tail) {
    out[at++] = static_cast<std::uint8_t>(g >> 8);
    out[at++] = static_cast<std::uint8_t>(g);
  }
  if (ipv4) std::copy(ipv4->begin(), ipv4->end(), out.begin() + 12);
  return out;
}

bool ipv4Loopback(const std::array<std::uint8_t, 4>& a) { return a[0] == 127; }

bool ipv4NonPublic(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 ||                                  // private 10/8
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||        // private 172.16/12
         (a[0] == 192 && a[1] == 168) ||                // private 192.168/16
         (a[0] == 100 && (a[1] & 0xc0) == 64) ||        // shared 100.64/10
         (a[0] == 169 && a[1] == 254) ||                // link-local 169.254/16
         (a[0] & 0xf0) == 224 ||                        // multicast 224/4
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);  // unspecified
}

// An IPv4 address carried as ::ffff:a.b.c.d is judged as IPv4.
std::optional<std::array<std::uint8_t, 4>> mappedIpv4(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return std::nullopt;
  }
  if (a[10] != 0xff || a[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]};
}

bool keepsInQueryEscape(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (keepsInQueryEscape(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string queryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view text) {
  UrlParts parts;
  text = text.substr(0, text.find('#'));
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = lowerText(text.substr(0, colon));
  text.remove_prefix(colon + 1);
  if (std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.hasQuery = true;
    text = text.substr(0, question);
  }
  if (!text.starts_with("//")) return std::nullopt;
  text.remove_prefix(2);
  std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  parts.host = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    std::size_t portColon = authority.rfind(':');
    parts.hostname = std::string(authority.substr(0, portColon));
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
  if (parts.hostname.empty()) return std::nullopt;
  return parts;
}

std::string originOf(const UrlParts& parts) { return parts.scheme + "://" + parts.host; }

bool isLoopbackHost(std::string_view hostname) {
  if (lowerText(hostname) == "localhost") return true;
  if (auto v4 = parseIpv4(hostname)) return ipv4Loopback(*v4);
  if (auto v6 = parseIpv6(hostname)) {
    if (auto mapped = mappedIpv4(*v6)) return ipv4Loopback(*mapped);
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return *v6 == loopback;
  }
  return false;
}

bool isNonPublicAddress(std::string_view hostname) {
  if (auto v4 = parseIpv4(hostname)) return ipv4NonPublic(*v4);
  auto v6 = parseIpv6(hostname);
  if (!v6) return false;
  if (auto mapped = mappedIpv4(*v6)) return ipv4NonPublic(*mapped);
  const auto& a = *v6;
  if ((a[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xff) return true;                           // multicast ff00::/8
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });  // ::
}

bool isSecureOrLoopback(std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return false;
  return parts->scheme == "https" || isLoopbackHost(parts->hostname);
}

bool isAllowedLocation(std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return false;
  return isSecureOrLoopback(url) && !isNonPublicAddress(parts->hostname);
}

bool hasRefusedScheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = lowerText(url.substr(0, colon));
  return scheme == "javascript" || scheme == "data" || scheme == "vbscript";
}

std::string encodeForm(FormFields fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += queryEscape(name);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

FormFields decodeForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    fields.emplace_back(queryUnescape(name), queryUnescape(value));
  }
  return fields;
}

}  // namespace bm::oauth
