/*
 * Setting b, a and b again leaves two entries, with b still first and now holding 3; an absent key
 * is found as null.
 */
#include "model/value.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(Value, SetReplacesInPlaceAndKeepsOrder) {
  Value m;
  m.Set("b", 1);
  m.Set("a", 2);
  m.Set("b", 3);
  ASSERT_TRUE(m.IsMap());
  ASSERT_EQ(m.AsMap().size(), 2u);
  EXPECT_EQ(m.AsMap()[0].first, Value("b"));
  EXPECT_EQ(*m.Find("b"), Value(3));
  EXPECT_EQ(m.Find("c"), nullptr);
}

}  // namespace
}  // namespace nimbo
