#include "app/RequestLog.h"

#include "app/Console.h"
#include "app/TimeText.h"
#include "core/AsciiText.h"
#include "http/HttpMethod.h"

namespace dorvale {

std::string formatReqInfo(std::string_view timeText, std::string_view hostname,
                          std::string_view method, std::string_view path) {
  std::string line;
  line.reserve(timeText.size() + hostname.size() + method.size() + path.size() + 8);
  line += timeText;
  line += " - ";
  line += hostname;
  line += ' ';
  line += method;
  line += ' ';
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += lowerHexDigits[byte >> 4];
      line += lowerHexDigits[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

void printReqInfo(const Settings& settings, const Request& request) {
  if (!settings.logging) {
    return;
  }
  printMessage(formatReqInfo(nowTimeText(), request.hostname, methodName(request.reqMethod),
                             request.url.path));
}

}  // namespace dorvale
