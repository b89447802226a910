#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvanto/base/yaml.hpp"

// YAML in and out for the tests of header values.
namespace kelvanto::vault::testing {

inline base::yaml::Node parse(std::string_view text) {
  auto node = base::yaml::parse(text);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? *node : base::yaml::Node();
}

inline std::string emitted(const base::yaml::Node& node) {
  return *base::yaml::emit(node);
}

}  // namespace kelvanto::vault::testing
