// The registry of claimed folders that keeps overlapping downloads and task-library installations
// apart.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/folder_claims.hpp"

namespace pemrox::core {
namespace {

TEST(FolderClaims, OverlappingClaimsExcludeEachOther) {
  FolderClaims claims;
  auto first = claims.try_claim({"shared", "one"});
  ASSERT_TRUE(first);
  EXPECT_FALSE(claims.try_claim({"two", "shared"}));
  EXPECT_FALSE(claims.held("two"));                 // a refused claim takes none of its folders
  EXPECT_TRUE(claims.try_claim({"two", "three"}));  // disjoint: taken and released
  EXPECT_TRUE(claims.try_claim({}));
  first.reset();
  EXPECT_TRUE(claims.try_claim({"two", "shared"}));
}

TEST(FolderClaims, TwoRegistriesAreIndependent) {
  FolderClaims packages, libraries;
  auto held = packages.try_claim({"pkg"});
  ASSERT_TRUE(held);
  EXPECT_TRUE(libraries.try_claim({"pkg"}));
  EXPECT_TRUE(packages.held("pkg"));
  EXPECT_FALSE(libraries.held("pkg"));
}

TEST(FolderClaims, AMovedClaimIsReleasedOnce) {
  FolderClaims claims;
  std::optional<FolderClaims::Claim> moved;
  {
    auto claim = claims.try_claim({"m"});
    ASSERT_TRUE(claim);
    moved.emplace(std::move(*claim));
  }
  EXPECT_FALSE(claims.try_claim({"m"}));  // the moved-from claim released nothing
  moved.reset();
  EXPECT_TRUE(claims.try_claim({"m"}));
}

TEST(FolderClaims, ASecondClaimWaitsForTheFirstToEnd) {
  FolderClaims claims;
  std::optional<FolderClaims::Claim> first(claims.claim({"pkg", "lib"}));
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread second([&] {
    FolderClaims::Claim claim = claims.claim({"lib"});
    saw_release = released.load();
  });
  released = true;
  first.reset();
  second.join();
  EXPECT_TRUE(saw_release);
}

TEST(FolderClaims, AMarkLastsAsLongAsItsClaim) {
  FolderClaims claims;
  EXPECT_FALSE(claims.marked("lib"));
  {
    FolderClaims::Claim claim = claims.claim({"lib", "other"});
    EXPECT_TRUE(claims.held("lib"));
    EXPECT_FALSE(claims.marked("lib"));  // held, not yet marked
    claim.mark();
    EXPECT_TRUE(claims.marked("lib"));
    EXPECT_TRUE(claims.marked("other"));
  }
  EXPECT_FALSE(claims.held("lib"));
  EXPECT_FALSE(claims.marked("lib"));
  // A new claim of the folder starts unmarked.
  FolderClaims::Claim again = claims.claim({"lib"});
  EXPECT_FALSE(claims.marked("lib"));
}

}  // namespace
}  // namespace pemrox::core
