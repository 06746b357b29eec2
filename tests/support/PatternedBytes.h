#pragma once

// Content for files whose every byte is checked on the wire: no run of zeros or repeated
// block could stand in for it.

#include <cstddef>
#include <string>

namespace dorvale::test {

std::string patterned(std::size_t size);

}  // namespace dorvale::test
