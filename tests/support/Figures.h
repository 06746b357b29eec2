#pragma once

// Figures that load tests measure: printed on one line each ("[ FIGURE ] name: value unit"),
// so a run with --output-on-failure or -V shows them, and recorded as test properties for
// the XML report.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

namespace dorvale::test {

template <class Value>
void reportFigure(std::string_view name, const Value& value, std::string_view unit = "") {
  std::cout << "[ FIGURE   ] " << name << ": " << value << (unit.empty() ? "" : " ") << unit
            << std::endl;
  ::testing::Test::RecordProperty(std::string(name), std::to_string(value));
}

}  // namespace dorvale::test
