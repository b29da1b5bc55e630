// A module's fixed numbers (time limits, capacities, intervals) checked as one table, so
// that a changed default cannot pass unnoticed. Every value is compared as a double:
// whole numbers up to 2^53 are exact, and a float default is given as a float literal.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace kestrelon::testing {

struct DefaultRow {
  template <class Value, class Expected>
  DefaultRow(std::string_view name, Value value, Expected expected)
      : name(name), value(static_cast<double>(value)), expected(static_cast<double>(expected)) {}

  std::string_view name;
  double value;
  double expected;
};

inline void expect_defaults(std::initializer_list<DefaultRow> rows) {
  for (const DefaultRow& r : rows)
    EXPECT_EQ(r.value, r.expected) << r.name;
}

}  // namespace kestrelon::testing
