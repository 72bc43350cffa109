// `PermissionApprover.approve_escalation` on escalation requests made the way a runtime
// makes them (from its plan, after its grant), since no Python call builds one without a
// runtime. Above all: an escalation grant must not bring back what a partial grant
// declined.
#include <string>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/preflight/escalation.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "burrowkit/runtime/runtime_inputs.hpp"
#include "classes.hpp"
#include "embedded_python.hpp"
#include "escalation_objects.hpp"
#include "module.hpp"
#include "permission_objects.hpp"

namespace burrowkit::python {
namespace {

using permissions::FilesystemOperation;
using permissions::PermissionSet;
using testing::take_error;

// Two readable directories; escalations may widen up to the permissive ceiling.
constexpr std::string_view kProfile = R"(default_profile = "p"

[profiles.p.filesystem]
mode = "restricted"

[[profiles.p.filesystem.rules]]
target = "absolute"
path = "/a"
access = "read"

[[profiles.p.filesystem.rules]]
target = "absolute"
path = "/b"
access = "read"

[profiles.p.network]
mode = "enabled"
domain_mode = "restricted"
domains = [{ pattern = "example.com", access = "allow" }]

[profiles.p.approval]
mode = "on-demand"
)";

// Folds each path into a set of read capabilities; with_filesystem consumes the set, hence the
// move. An empty list gives an empty set.
PermissionSet reads(std::initializer_list<const char*> paths) {
  PermissionSet set;
  for (const char* path : paths) {
    set = std::move(set).with_filesystem({FilesystemOperation::Read, path});
  }
  return set;
}

// Each test gets a fresh module and a preflight plan resolved from kProfile for Linux. Escalation
// requests are made from that plan (or its authorized form), the way a runtime makes them.
class EscalationApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is built in-process, and execute_module must return 0 before the module's classes
    // are used as `bk`.
    module_ = PyRef::steal(PyModule_New("burrowkit._burrowkit"));
    ASSERT_EQ(execute_module(module_.get()), 0);
    auto config = config::Config::from_toml(kProfile);
    ASSERT_TRUE(config);
    auto profile = config->resolve_default_for_platform(permissions::PlatformId::Linux);
    ASSERT_TRUE(profile);
    auto inputs = runtime::runtime_inputs(*profile, runtime::RuntimeContext{"/w", std::nullopt});
    ASSERT_TRUE(inputs) << inputs.error().message();
    // The plan keeps the ceiling, so escalations may add capabilities the profile did not list,
    // like /c and /d below.
    auto plan = preflight::PreflightPlan::from_policy_with_ceiling(
        profile->policy, inputs->context, std::move(inputs->sandbox), inputs->environment,
        inputs->ceiling, runtime::preflight_identity(nullptr, kProfile));
    ASSERT_TRUE(plan) << plan.error().message();
    // plan_ is optional because a PreflightPlan exists only once config, profile and inputs have
    // all succeeded.
    plan_.emplace(std::move(*plan));
  }

  // Runs `code` with `escalation` bound to the name `escalation` and the module as `bk`;
  // returns the value bound to `result`, or the error as "<class>: <message>".
  std::string run(PyObject* escalation, const char* code) {
    // A fresh globals dict per call keeps names from leaking between cases; only the escalation
    // object itself carries state, such as being closed.
    PyRef globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "bk", module_.get());
    PyDict_SetItemString(globals.get(), "escalation", escalation);
    // Py_file_input allows statements, so `code` must assign `result` itself. A missing `result`
    // shows as "<null>" through repr.
    PyRef done = PyRef::steal(PyRun_String(code, Py_file_input, globals.get(), nullptr));
    if (!done) return take_error();
    return testing::repr(PyDict_GetItemString(globals.get(), "result"));
  }

  PyRef module_;
  std::optional<preflight::PreflightPlan> plan_;
};

// Approves through the module and hands back the native grant.
std::optional<permissions::PermissionGrant> approve(PyObject* module, PyObject* escalation,
                                                    const char* arguments) {
  // Same setup as run. `arguments` is spliced right after `escalation`, so it must be empty or
  // start with a comma.
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "bk", module);
  PyDict_SetItemString(globals.get(), "escalation", escalation);
  std::string code = std::string("result = bk.PermissionApprover().approve_escalation(escalation") +
                     arguments + ")";
  PyRef done = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), nullptr));
  if (!done) {
    ADD_FAILURE() << take_error();
    return std::nullopt;
  }
  // A borrowed reference, valid while `globals` still holds it, which lasts until this function
  // returns.
  PyObject* grant = PyDict_GetItemString(globals.get(), "result");
  // The type is checked before object_cast, and the native grant is copied out while the Python
  // object is still alive.
  EXPECT_EQ(Py_TYPE(grant), permission_grant_type());
  return *object_cast<GrantObject>(grant)->value;
}

TEST_F(EscalationApproval, DoesNotApproveWhatAPartialGrantDeclined) {
  // The host approves /a and declines /b and the domain.
  auto partial = permissions::GrantAuthority().approve_with(
      plan_->request(), reads({"/a"}), permissions::PermissionScope::Session, std::nullopt);
  ASSERT_TRUE(partial);
  // The authorized plan's base is what the host approved, /a alone, not the profile's full
  // request.
  auto authorized = plan_->authorize(*partial);
  ASSERT_TRUE(authorized) << authorized.error().message();

  // Later the tool asks for /c; the host approves the whole escalation.
  auto escalation = authorized->request_escalation(reads({"/c"}), "needs /c");
  ASSERT_TRUE(escalation) << escalation.error().message();
  PyRef object = new_escalation_request(*escalation);
  auto grant = approve(module_.get(), object.get(), "");
  ASSERT_TRUE(grant);
  // Approving the whole escalation yields /a and /c. Network stays empty because the declined
  // domain never re-enters the base.
  EXPECT_EQ(grant->approved, reads({"/a", "/c"}));
  EXPECT_TRUE(grant->approved.network.empty());

  auto relaunch = escalation->authorize(*grant);
  ASSERT_TRUE(relaunch) << relaunch.error().message();
  // Access is checked against the relaunched sandbox, resolved with its own path context. /b stays
  // Denied although the profile lists it.
  auto context = relaunch->sandbox().path_context(*relaunch->context());
  ASSERT_TRUE(context);
  auto access = [&](const char* path) {
    return *relaunch->sandbox().filesystem().access_for_path(path, *context);
  };
  EXPECT_EQ(access("/a"), policy::PathAccess::ReadOnly);
  EXPECT_EQ(access("/c"), policy::PathAccess::ReadOnly);
  EXPECT_EQ(access("/b"), policy::PathAccess::Denied);

  // Why the runtime must escalate from the authorized plan: the approver issues a grant
  // for the escalation's whole base, and the base of the unauthorized plan still lists
  // what the host declined.
  auto from_unauthorized = plan_->request_escalation(reads({"/c"}), "needs /c");
  ASSERT_TRUE(from_unauthorized);
  PyRef unauthorized_object = new_escalation_request(*from_unauthorized);
  auto wide = approve(module_.get(), unauthorized_object.get(), "");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(reads({"/b"}).is_subset_of(wide->approved));
}

TEST_F(EscalationApproval, WholeAdditionalSetOrAnExplicitSubset) {
  // Here the escalation comes straight from the plan, so its base is the profile's whole request.
  auto escalation = plan_->request_escalation(reads({"/c", "/d"}), "needs more");
  ASSERT_TRUE(escalation);
  PyRef object = new_escalation_request(*escalation);
  const auto& combined = escalation->escalation().request();

  // Omitting the filesystem list approves every added capability. Scope is given in lowercase, and
  // any non-zero expiry such as 9 is kept.
  auto whole = approve(module_.get(), object.get(), ", scope='persistent', expires_at=9");
  ASSERT_TRUE(whole);
  // Issued for the combined request, not for the base.
  EXPECT_EQ(whole->request_digest, combined.digest());
  EXPECT_NE(whole->request_digest, plan_->request().digest());
  EXPECT_EQ(whole->approved, combined.capabilities());
  EXPECT_EQ(whole->scope, permissions::PermissionScope::Persistent);
  EXPECT_EQ(whole->expires_at, 9u);

  // The positional subset lists /d twice; the grant holds the base plus /d once and leaves /c out.
  auto subset = approve(module_.get(), object.get(), ", [('read', '/d'), ('read', '/d')]");
  ASSERT_TRUE(subset);
  PermissionSet expected = plan_->request().capabilities();
  expected.extend_from(reads({"/d"}));
  EXPECT_EQ(subset->approved, expected);

  // An explicit empty list approves nothing beyond the base.
  auto none = approve(module_.get(), object.get(), ", filesystem=[]");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->approved, plan_->request().capabilities());
}

// The argument text spliced after `escalation, ` and the exact error expected from it.
struct RefusalCase {
  const char* arguments;
  const char* expected;
};

// One escalation object serves every case. A refused approval must not close or consume it, or
// later cases would report the closed state instead of their own refusal.
TEST_F(EscalationApproval, RefusalsAndTheirOrder) {
  auto escalation = plan_->request_escalation(reads({"/c"}), "needs /c");
  ASSERT_TRUE(escalation);
  PyRef object = new_escalation_request(*escalation);
  // What the cases show: operation and scope names are case-sensitive ('Read' and 'Session' are
  // refused, 'persistent' above was not). A blank path or endpoint counts as empty, an expiry of 0
  // is refused, and -1 fails conversion before any check runs.
  const RefusalCase cases[] = {
      {"[('read', '/elsewhere')]",
       "BurrowkitEscalationError: permission grant exceeds the request"},
      {"network=['other.example']",
       "BurrowkitEscalationError: permission grant exceeds the request"},
      {"[('deny', '/c')]", "BurrowkitEscalationError: unsupported filesystem operation \"deny\""},
      {"[('Read', '/c')]", "BurrowkitEscalationError: unsupported filesystem operation \"Read\""},
      {"[('read', '   ')]",
       "BurrowkitEscalationError: invalid capability: filesystem path must be non-empty and "
       "NUL-free"},
      {"[('read', '/c\\0')]",
       "BurrowkitEscalationError: invalid capability: filesystem path must be non-empty and "
       "NUL-free"},
      {"network=[' ']",
       "BurrowkitEscalationError: invalid capability: network endpoint must be non-empty and "
       "NUL-free"},
      // Every pair is examined before any endpoint.
      {"[('write', '/c'), ('x', '/c')], [' ']",
       "BurrowkitEscalationError: unsupported filesystem operation \"x\""},
      // The subset is checked before the scope, and the scope before the expiry.
      {"[('x', '/c')], scope='Session'",
       "BurrowkitEscalationError: unsupported filesystem operation \"x\""},
      {"scope='Session', expires_at=0",
       "BurrowkitEscalationError: invalid permission scope: \"Session\""},
      {"expires_at=0",
       "BurrowkitEscalationError: grant expiration must be a non-zero Unix timestamp"},
      // Argument conversion comes first and names the argument.
      {"[('read', 1)]",
       "TypeError: approve_escalation() argument 'filesystem' items must be (str, str) tuples, "
       "not tuple"},
      {"['read', '/c']",
       "TypeError: approve_escalation() argument 'filesystem' items must be (str, str) tuples, "
       "not str"},
      {"'read'",
       "TypeError: approve_escalation() argument 'filesystem' must be a sequence of (str, str) "
       "tuples or None, not str"},
      {"network='example.com'",
       "TypeError: approve_escalation() argument 'network' must be a sequence of str or None, "
       "not str"},
      {"network=[b'x']",
       "TypeError: approve_escalation() argument 'network' items must be str, not bytes"},
      {"expires_at=-1",
       "OverflowError: approve_escalation() argument 'expires_at' must be between 0 and "
       "18446744073709551615"},
  };
  for (const RefusalCase& c : cases) {
    std::string code = std::string(
                           "result = bk.PermissionApprover().approve_escalation("
                           "escalation, ") +
                       c.arguments + ")";
    // Streaming the arguments names the failing case when the comparison fails.
    EXPECT_EQ(run(object.get(), code.c_str()), c.expected) << c.arguments;
  }
}

TEST_F(EscalationApproval, ClosedEscalationRequest) {
  auto escalation = plan_->request_escalation(reads({"/c"}), "needs /c");
  ASSERT_TRUE(escalation);
  PyRef object = new_escalation_request(*escalation);
  // The accessors report only the added capabilities, /c, not the base paths /a and /b; the JSON
  // starts with the base object.
  EXPECT_EQ(run(object.get(),
                "result = (escalation.reason(), escalation.filesystem(), escalation.network(),"
                " escalation.json().startswith('{\"base\":{'))"),
            "('needs /c', [('read', '/c')], [], True)");
  // A second close is accepted without error.
  EXPECT_EQ(run(object.get(), "escalation.close(); escalation.close(); result = 1"), "1");
  // The closed state is reported before a bad subset or scope.
  EXPECT_EQ(run(object.get(),
                "result = bk.PermissionApprover().approve_escalation(escalation, [('x', '')], "
                "scope='?')"),
            "BurrowkitPermissionError: Burrowkit permission escalation request is closed");
  // After close, every accessor raises the same closed error instead of returning stale data.
  for (const char* method : {"json", "reason", "filesystem", "network"}) {
    std::string code = std::string("result = escalation.") + method + "()";
    EXPECT_EQ(run(object.get(), code.c_str()),
              "BurrowkitPermissionError: Burrowkit permission escalation request is closed");
  }
  // The context manager still works on a closed request and yields the object itself.
  EXPECT_EQ(run(object.get(), "with escalation as e: result = e is escalation"), "True");
}

}  // namespace
}  // namespace burrowkit::python
