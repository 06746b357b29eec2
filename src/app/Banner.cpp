#include "app/Banner.h"

#include <unistd.h>

#include "app/TimeText.h"

namespace dorvale {
namespace {

bool isShellSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string quoteShell(std::string_view text) {
  if (text.empty()) {
    return "''";
  }
  bool safe = true;
  for (char c : text) {
    safe = safe && isShellSafe(c);
  }
  if (safe) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string genMsg(const Settings& settings, std::string_view timeText, long processId) {
  // The address is shown as given: an empty one leaves nothing between "http://" and ":".
  std::string banner = settings.name;
  banner += " v";
  banner += settings.version;
  banner += "\nAddress:       http://";
  banner += settings.address;
  banner += ':';
  banner += std::to_string(settings.port);
  banner += "/ \nDirectory:     ";
  banner += quoteShell(settings.directory);
  banner += "\nCurrent Time:  ";
  banner += timeText;
  banner += " \nPID:           ";
  banner += std::to_string(processId);
  return banner;
}

std::string genMsg(const Settings& settings) {
  return genMsg(settings, nowTimeText(), static_cast<long>(::getpid()));
}

}  // namespace dorvale
