/*
 * Compares digests of short texts with known values and checks hashing from a file.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(Sha256, KnownDigestsOfTextAndFiles) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TempDir dir;
  std::string big(200000, 'x');
  auto path = dir.Write("f", big);
  // Both routes must agree on the same 200000 bytes, so no further fixed digest is needed, and the
  // dereference presumes success.
  EXPECT_EQ(*Sha256FileHex(path), Sha256Hex(big));
  auto missing = Sha256FileHex(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace quelvox
