// Names for parameterised tests: a case struct with a `name` member shows that name in test
// output and in ctest's test names, instead of its raw bytes. In the test file's namespace:
//   using support::PrintTo;
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::Values(...), support::CaseName());
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace et::support {

template <class Case>
  requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.Name);
  }
};

}  // namespace et::support
