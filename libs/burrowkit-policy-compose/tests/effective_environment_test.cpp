/*
 * Tests for EffectiveEnvironment, which joins a requested and a ceiling environment specification.
 * Its effective base is the narrower of the two bases. apply_to refuses an input whose base is
 * broader than that. On success, the requested overrides and filters are applied first and the
 * ceiling's on top, and a ceiling set can change only a variable still present. requested_matches
 * compares against the requested side only.
 */
#include "burrowkit/compose/effective_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "compose_support.hpp"

namespace burrowkit::compose {
namespace {

using command::EnvironmentBase;
using command::EnvironmentFilterAction;
using command::EnvironmentInput;
using command::EnvironmentOverride;
using command::EnvironmentPattern;
using command::EnvironmentSpec;
using testing::ok;
using Variables = std::map<std::string, std::string>;

// The return after the switch only runs for a value outside the enumerators.
EnvironmentSpec spec(EnvironmentBase base) {
  switch (base) {
    case EnvironmentBase::All:
      return EnvironmentSpec::inherit_all();
    case EnvironmentBase::Core:
      return EnvironmentSpec::inherit_core();
    case EnvironmentBase::None:
      return EnvironmentSpec::empty();
  }
  return EnvironmentSpec::empty();
}

// Each builder takes its spec by value and returns the changed copy. A refused override fails the
// test that builds it.
EnvironmentSpec with_set(EnvironmentSpec spec, const char* name, const char* value) {
  EXPECT_TRUE(spec.insert_override(name, EnvironmentOverride::set(value)));
  return spec;
}
EnvironmentSpec with_remove(EnvironmentSpec spec, const char* name) {
  EXPECT_TRUE(spec.insert_override(name, EnvironmentOverride::remove()));
  return spec;
}
EnvironmentSpec with_exclude(EnvironmentSpec spec, const char* pattern) {
  spec.insert_filter(ok(EnvironmentPattern::create(pattern)), EnvironmentFilterAction::Exclude);
  return spec;
}

// Bases are ordered All > Core > None, and the result is the lower of the two. For example,
// requested Core with ceiling None gives None.
TEST(EffectiveEnvironment, EffectiveBaseIsTheNarrowest) {
  const EnvironmentBase A = EnvironmentBase::All, C = EnvironmentBase::Core,
                        N = EnvironmentBase::None;
  const EnvironmentBase bases[] = {A, C, N};
  // Rows: requested; columns: ceiling.
  const EnvironmentBase expected[3][3] = {{A, C, N}, {C, C, N}, {N, N, N}};
  // r indexes the requested base and c the ceiling base, in the order All, Core, None.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(EffectiveEnvironment(spec(bases[r]), spec(bases[c])).effective_base(),
                expected[r][c]);
    }
  }
}

// The check uses the effective base, so an input broader than either side is refused. For example,
// requested All with ceiling None gives effective None, and a Core input is then rejected.
TEST(EffectiveEnvironment, RefusesInputsBroaderThanEitherSide) {
  struct Case {
    EnvironmentBase requested, ceiling, input;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {EnvironmentBase::Core, EnvironmentBase::All, EnvironmentBase::All,
       "environment input base All is broader than effective base Core"},
      {EnvironmentBase::All, EnvironmentBase::Core, EnvironmentBase::All,
       "environment input base All is broader than effective base Core"},
      {EnvironmentBase::All, EnvironmentBase::None, EnvironmentBase::Core,
       "environment input base Core is broader than effective base None"},
      {EnvironmentBase::None, EnvironmentBase::All, EnvironmentBase::All,
       "environment input base All is broader than effective base None"},
      {EnvironmentBase::All, EnvironmentBase::Core, EnvironmentBase::Core, nullptr},
      {EnvironmentBase::All, EnvironmentBase::Core, EnvironmentBase::None, nullptr},
  };
  for (const Case& c : cases) {
    const EffectiveEnvironment environment(spec(c.requested), spec(c.ceiling));
    auto result = environment.apply_to(EnvironmentInput{{{"HOME", "/h"}}, c.input});
    if (c.message == nullptr) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    // The error carries the effective base as the required base and the input base as the supplied
    // one.
    EXPECT_EQ(result.error(), CompositionError::environment_base_too_permissive(
                                  environment.effective_base(), c.input));
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(EffectiveEnvironment, TheCeilingNarrowsButNeverAdds) {
  const EnvironmentInput input{{{"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/bin"}},
                               EnvironmentBase::All};
  const auto all = EnvironmentSpec::inherit_all();
  struct Case {
    const char* name;
    EnvironmentSpec requested;
    EnvironmentSpec ceiling;
    Variables expected;
  };
  // Case-insensitive matching: the ceiling's "lang" set replaces LANG and the result holds the key
  // "lang", and the ceiling's remove of "token" drops TOKEN. The requested remove of LANG runs
  // first, so the ceiling set then finds nothing to change.
  const Case cases[] = {
      {"both pass everything", all, all, {{"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/bin"}}},
      {"a ceiling set of a missing variable has no effect",
       with_remove(all, "LANG"),
       with_set(all, "LANG", "en"),
       {{"HOME", "/h"}, {"PATH", "/bin"}}},
      {"a ceiling set of a present variable changes it",
       all,
       with_set(all, "lang", "en"),
       {{"HOME", "/h"}, {"PATH", "/bin"}, {"lang", "en"}}},
      {"a ceiling remove removes",
       with_set(all, "TOKEN", "t"),
       with_remove(all, "token"),
       {{"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/bin"}}},
      {"a ceiling exclusion removes",
       all,
       with_exclude(all, "PA*"),
       {{"HOME", "/h"}, {"LANG", "C"}}},
      {"a requested set passes the ceiling",
       with_set(all, "TOKEN", "t"),
       all,
       {{"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/bin"}, {"TOKEN", "t"}}},
      {"a requested exclusion holds against the ceiling",
       with_exclude(all, "HOME"),
       with_set(all, "HOME", "/other"),
       {{"LANG", "C"}, {"PATH", "/bin"}}},
  };
  for (const Case& c : cases) {
    const EffectiveEnvironment environment(c.requested, c.ceiling);
    EXPECT_EQ(ok(environment.apply_to(input)), c.expected) << c.name;
  }
}

TEST(EffectiveEnvironment, RequestedMatchesComparesWithTheRequestedSpecification) {
  const auto requested = with_set(EnvironmentSpec::inherit_core(), "A", "1");
  const EffectiveEnvironment environment(requested, EnvironmentSpec::inherit_all());
  // Override names compare without regard to case here, so "a" matches the requested "A". A
  // different base, or a missing override, does not match.
  EXPECT_TRUE(environment.requested_matches(with_set(EnvironmentSpec::inherit_core(), "a", "1")));
  EXPECT_FALSE(environment.requested_matches(EnvironmentSpec::inherit_core()));
  EXPECT_FALSE(environment.requested_matches(EnvironmentSpec::inherit_all()));
}

}  // namespace
}  // namespace burrowkit::compose
