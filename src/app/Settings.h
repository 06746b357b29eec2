#pragma once

// The program's settings: fixed at start-up, then read-only for the life of the process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/MimeTable.h"
#include "core/OwnedFd.h"

namespace dorvale {

inline constexpr std::string_view productName = "Dorvale";
inline constexpr std::string_view productVersion = "1.1.1";
inline constexpr std::string_view productDescription = "A tiny static file web server.";

struct Settings {
  bool logging = false;
  // Absolute and normalised; ends with "/" only when the argument did, or for "/".
  std::string directory;
  // The same directory, opened at start-up (openDirectoryHandle): requests are opened relative
  // to it. Shared by every copy of the settings, and closed with the last.
  std::shared_ptr<const OwnedFd> directoryHandle;
  MimeTable mimes;
  std::uint16_t port = 0;
  std::string address;
  std::string name{productName};
  std::string version{productVersion};
  // Event loops serving the port, each on a thread of its own (1: the main thread's alone).
  unsigned workers = 1;
};

}  // namespace dorvale
