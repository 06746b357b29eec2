/*
 * Builds the start-up banner as text. The short genMsg supplies the current time and this
 * process's id to the long one, which puts the address together, passes the directory through
 * quoteShell and fills the template.
 */
#include "app/Banner.h"

#include <unistd.h>

#include "app/Format.h"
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
    // One character outside the set is enough to get the whole text quoted.
    safe = safe && isShellSafe(c);
  }
  if (safe) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted text cannot hold a ', so this closes the quotes, adds the ' in double
      // quotes and reopens them: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string genMsg(const Settings& settings, std::string_view timeText, long processId) {
  // The address is shown as given: an empty one leaves nothing between "http://" and ":", and
  // an IPv6 text gets no brackets.
  std::string address =
      fillFormat("http://$1:$2/", {settings.address, std::to_string(settings.port)});
  return fillFormat(
      "$1 v$2\n"
      "Address:       $3 \n"
      "Directory:     $4\n"
      "Current Time:  $5 \n"
      "PID:           $6",
      {settings.name, settings.version, address, quoteShell(settings.directory), timeText,
       std::to_string(processId)});
}

std::string genMsg(const Settings& settings) {
  return genMsg(settings, nowTimeText(), static_cast<long>(::getpid()));
}

}  // namespace dorvale
