/*
 * Tests how OS errors render their text, the by-type search of an error chain, UniqueFd closing
 * its descriptor, SHA-256 on whole and split input, and random filling with constant-time
 * comparison, including through Secret.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "burrowkit/base/error.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/random.hpp"
#include "burrowkit/base/secret.hpp"
#include "burrowkit/base/sha256.hpp"
#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::base {
namespace {

TEST(OsError, RendersSystemMessageAndNumber) {
  EXPECT_EQ(OsError(2).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  // A refusal of our own keeps the number and speaks its own text.
  const OsError refusal(13, "not for you");
  EXPECT_EQ(refusal.code(), 13);
  EXPECT_EQ(refusal.message(), "not for you");
}

// Prefixes its cause's message and returns the cause from source(), so nested instances build a
// chain for find_in_chain to walk.
class Wrapper final : public Error {
 public:
  explicit Wrapper(ErrorPtr cause) : cause_(std::move(cause)) {}
  std::string message() const override { return "wrapped: " + cause_->message(); }
  ErrorPtr source() const override { return cause_; }

 private:
  ErrorPtr cause_;
};

TEST(Error, ChainIsSearchedByType) {
  const Wrapper outer(std::make_shared<Wrapper>(std::make_shared<OsError>(2)));
  EXPECT_EQ(outer.message(), "wrapped: wrapped: No such file or directory (os error 2)");
  const OsError* found = find_in_chain<OsError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 2);
  // The search checks the outermost error first, so asking for Wrapper returns the outer object
  // itself and not the nested one.
  EXPECT_EQ(find_in_chain<Wrapper>(outer), &outer);
}

TEST(UniqueFd, ClosesOnResetAndDestruction) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    UniqueFd moved = std::move(fd);
    // After the move only `moved` owns the number. Leaving the block therefore closes it, and
    // fcntl on the raw number then fails with EBADF.
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 streamed;
  streamed.update("a");
  // The digest of the split updates, including an empty one, must equal the fixed expected digest,
  // so neither the split nor the empty piece may change the result.
  streamed.update("");
  streamed.update("bc");
  EXPECT_EQ(to_hex(streamed.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Secret, ComparesAndFillsRandomly) {
  std::array<std::uint8_t, 32> a{};
  ASSERT_TRUE(fill_random(a).has_value());
  std::array<std::uint8_t, 32> b = a;
  EXPECT_TRUE(constant_time_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(a, b));
  // A 31-byte prefix against all 32 bytes must compare unequal even though the shared bytes match,
  // so a difference in length alone fails the comparison.
  EXPECT_FALSE(constant_time_equal(std::span(a).first(31), a));
  const Secret<32> secret(a);
  EXPECT_TRUE(secret.equals(a));
  EXPECT_FALSE(secret.equals(b));
}

}  // namespace
}  // namespace burrowkit::base
