/*
 * Checks normalize_permissions by itself: a set with some flag on gains screen, an empty set stays
 * empty, and a second pass changes nothing.
 */
#include "ty/protocol/permissions.hpp"

#include <gtest/gtest.h>

namespace ty::protocol {
namespace {

TEST(PermissionsTest, AnyOtherFlagGrantsScreen) {
  // Going through the table's member pointers brings a flag added there under this check without
  // an edit here.
  for (const auto& field : kPermissionFields) {
    Permissions one;
    one.*field.member = true;
    Permissions expected = one;
    expected.screen = true;
    EXPECT_EQ(normalize_permissions(one), expected) << field.name;
  }
  EXPECT_EQ(normalize_permissions({}), Permissions{});
}

TEST(PermissionsTest, NormalisationOnlyEverSetsScreenAndIsIdempotent) {
  const Permissions mixed{.mouse = true, .files = true, .admin = true};
  const Permissions once = normalize_permissions(mixed);
  EXPECT_EQ(once, (Permissions{.screen = true, .mouse = true, .files = true, .admin = true}));
  EXPECT_EQ(normalize_permissions(once), once);
}

}  // namespace
}  // namespace ty::protocol
