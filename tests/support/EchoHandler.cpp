/*
 * Describes a parsed request in one line of text and answers 200 with it, and builds from such a
 * description the bytes that the answer has on the wire.
 */
#include "support/EchoHandler.h"

#include "http/HttpMethod.h"
#include "http/Response.h"

namespace dorvale {

std::string describeRequest(const Request& request) {
  return std::string(methodName(request.reqMethod)) + " " + request.url.path + " " +
         request.protocol.text + " " + std::to_string(request.protocol.major) + "." +
         std::to_string(request.protocol.minor) + " from=" + request.hostname +
         " headers=" + std::to_string(request.headers.size()) +
         " body=" + std::to_string(request.bodySize);
}

Future<void> echoRequest(const Request& request) {
  return respond(request, 200, describeRequest(request));
}

// For "abc" and no connection line the result is "HTTP/1.1 200 OK\r\nContent-Length:
// 3\r\n\r\nabc"; the "\r\n" after connectionLine is the blank line that ends the head.
std::string echoAnswer(std::string_view description, std::string_view connectionLine) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(description.size()) + "\r\n" +
         std::string(connectionLine) + "\r\n" + std::string(description);
}

}  // namespace dorvale
