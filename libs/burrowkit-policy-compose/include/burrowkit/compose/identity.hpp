// Identity tokens: contentless shared handles that prove "this came from that one
// object". Copies share the token; two tokens are the same exactly when they are
// copies of one allocation. They are compared by address, never by value, so a token
// cannot be forged by building an equal-looking one.
#pragma once

#include <memory>

namespace burrowkit::compose {

template <class Tag>
class IdentityToken {
 public:
  // A token that equals no token created before or after it.
  static IdentityToken create() { return IdentityToken(std::make_shared<const Token>()); }

  // Moving copies: a moved-from token keeps its own, since an emptied token would
  // compare equal to every other emptied one and pass an identity check it never had.
  IdentityToken(const IdentityToken&) = default;
  IdentityToken& operator=(const IdentityToken&) = default;

  // Whether both are copies of one token.
  bool same_as(const IdentityToken& other) const { return token_ == other.token_; }
  friend bool operator==(const IdentityToken& a, const IdentityToken& b) { return a.same_as(b); }

 private:
  // Not empty, so that every live token has an address of its own.
  struct Token {
    char unused = 0;
  };

  explicit IdentityToken(std::shared_ptr<const Token> token) : token_(std::move(token)) {}

  // Never null: made only by `create`, and never moved out.
  std::shared_ptr<const Token> token_;
};

// The proof, shared by a request and its ceiling, that one outside party enforces an
// external boundary.
using ExternalOwner = IdentityToken<struct ExternalOwnerTag>;
// The identity of one composition; path contexts derived from a sandbox carry it.
using ContextIdentity = IdentityToken<struct ContextIdentityTag>;

}  // namespace burrowkit::compose
