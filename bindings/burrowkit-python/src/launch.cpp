// `Burrowkit.launch`: the command to start, the rule of a runtime bound to a preflight
// grant, and the backend launch, all without the interpreter lock.
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "burrowkit/base/utf8.hpp"
#include "conversions.hpp"
#include "escalation_objects.hpp"
#include "gil.hpp"
#include "launch.hpp"

namespace burrowkit::python {
namespace {

constexpr std::string_view kBoundProgram =
    "preflight grant is bound to the profile command; prepare and authorize the requested argv "
    "first";

}  // namespace

std::string program_text(const command::CommandRequest& request) {
  return base::to_utf8_lossy(request.command().program());
}

std::expected<command::CommandRequest, std::string> command_request(
    const RuntimeState& state, std::vector<std::string> argv) {
  if (argv.empty()) {
    if (!state.command) return std::unexpected("profile has no command; pass a non-empty argv");
    return *state.command;
  }
  auto spec = command::CommandSpec::create(std::move(argv.front()));
  if (!spec) return std::unexpected(spec.error().message());
  auto with_args = std::move(*spec).with_args(std::span(argv).subspan(1));
  if (!with_args) return std::unexpected(with_args.error().message());
  auto request = command::CommandRequest::create(std::move(*with_args))
                     .with_stdin(command::StdioMode::Null)
                     .with_stdout(command::StdioMode::Pipe)
                     .with_stderr(command::StdioMode::Pipe);
  if (!state.command) return request;
  const command::CommandRequest& profile = *state.command;
  request = std::move(request)
                .with_environment(profile.environment())
                .with_stdin(profile.stdin())
                .with_stdout(profile.stdout())
                .with_stderr(profile.stderr())
                .with_timeout(profile.timeout());
  if (profile.working_directory()) {
    auto placed = std::move(request).with_working_directory(*profile.working_directory());
    if (!placed) return std::unexpected(placed.error().message());
    return std::move(*placed);
  }
  return request;
}

LaunchOutcome launch_child(const RuntimeState& state, const command::CommandRequest& request,
                           const compose::EffectiveSandbox& sandbox,
                           const policy::PathResolutionContext& context) {
  auto child = state.backend->launch(request, sandbox, context);
  if (!child) {
    return std::unexpected(
        LaunchFailure{std::move(child.error()), request.command(), state.source_context.clone()});
  }
  return ChildState::adopt(std::move(*child));
}

PyObject* finish_launch(LaunchOutcome outcome) {
  if (!outcome) {
    if (auto* pending = std::get_if<PendingException>(&outcome.error())) return pending->raise();
    const auto& failure = std::get<LaunchFailure>(outcome.error());
    return raise_launch_diagnostic(failure.error, failure.command, failure.context);
  }
  return new_sandbox_process(std::move(*outcome)).release();
}

PyObject* burrowkit_launch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"launch", {"argv"}, 0};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  std::vector<std::string> argv;
  if (!is_absent((*given)[0])) {
    auto items = to_endpoints((*given)[0], parameters[0]);
    if (!items) return nullptr;
    argv = std::move(*items);
  }
  auto state = runtime_state(self, ExceptionClass::BurrowkitLaunchError);
  if (!state) return nullptr;

  LaunchOutcome outcome = without_gil([&]() -> LaunchOutcome {
    SharedRuntimeState held = std::move(*state);
    auto request = command_request(*held, std::move(argv));
    if (!request) return std::unexpected(launch_error(std::move(request.error())));
    if (held->bound_to_preflight_grant &&
        (!held->authorized_program || program_text(*request) != *held->authorized_program)) {
      return std::unexpected(permission_error(std::string(kBoundProgram)));
    }
    return launch_child(*held, *request, held->sandbox, held->path_context);
  });
  return finish_launch(std::move(outcome));
}

}  // namespace burrowkit::python
