// `SandboxProcess` and `ProcessResult`, and the child state they share.
#include "sandbox_process.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <thread>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/base/os_error.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "gil.hpp"
#include "methods.hpp"
#include "native_object.hpp"
#include "static_type.hpp"

namespace burrowkit::python {

namespace {

constexpr std::string_view kClosed = "sandbox process is closed";
constexpr std::string_view kStreamMissing = "stream is not piped or is closed";
constexpr std::string_view kStdinMissing = "stdin is not piped or is closed";

PendingException closed_error() { return process_error(std::string(kClosed)); }

}  // namespace

ExitCode exit_code_of(backend::ExitStatus status) {
  if ((status & 0x7f) != 0) return std::nullopt;
  return (status >> 8) & 0xff;
}

// ---- ChildState ----

class ChildState::Operation {
 public:
  explicit Operation(ChildState* state) : state_(state) {}
  Operation(Operation&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Operation& operator=(Operation&&) = delete;
  ~Operation() {
    if (state_ != nullptr) state_->end();
  }

 private:
  ChildState* state_;
};

ChildState::ChildState(std::unique_ptr<backend::SandboxChild> child,
                       std::optional<backend::PipeWriter> in,
                       std::optional<backend::PipeReader> out,
                       std::optional<backend::PipeReader> err)
    : child_(std::move(child)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      abandon_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Writes must never block past a close: the host end of stdin belongs to this state
  // alone, so making it non-blocking changes nothing for the command.
  if (stdin_) {
    int flags = ::fcntl(stdin_->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(stdin_->fd(), F_SETFL, flags | O_NONBLOCK);
  }
}

ChildState::~ChildState() {
  child_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

std::shared_ptr<ChildState> ChildState::adopt(std::unique_ptr<backend::SandboxChild> child) {
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  return std::make_shared<ChildState>(std::move(child), std::move(in), std::move(out),
                                      std::move(err));
}

std::expected<ChildState::Operation, PendingException> ChildState::begin() {
  std::lock_guard lock(lifecycle_mutex_);
  if (closing_ || closed_) return std::unexpected(closed_error());
  ++in_flight_;
  return Operation(this);
}

void ChildState::end() {
  std::lock_guard lock(lifecycle_mutex_);
  if (in_flight_ > 0 && --in_flight_ == 0) lifecycle_changed_.notify_all();
}

std::expected<std::uint32_t, PendingException> ChildState::id() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard lock(child_mutex_);
  return child_->id();
}

std::expected<bool, PendingException> ChildState::has_stream(Stream stream) {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  switch (stream) {
    case Stream::Stdin: {
      std::lock_guard lock(stdin_mutex_);
      return stdin_.has_value();
    }
    case Stream::Stdout: {
      std::lock_guard lock(stdout_mutex_);
      return stdout_.has_value();
    }
    case Stream::Stderr:
      break;
  }
  std::lock_guard lock(stderr_mutex_);
  return stderr_.has_value();
}

std::expected<void, PendingException> ChildState::await_ready(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {abandon_event_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(stream_error(base::OsError::last()));
    }
    // The close gave up on the child: its pipes may never end, so the call ends here.
    if (fds[1].revents != 0) return std::unexpected(stream_error(std::string(kClosed)));
    if (fds[0].revents != 0) return {};
  }
}

std::expected<std::string, PendingException> ChildState::read(Stream stream, std::uint64_t size) {
  if (stream == Stream::Stdin) return std::unexpected(stream_error("stdin is not readable"));
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::mutex& mutex = stream == Stream::Stdout ? stdout_mutex_ : stderr_mutex_;
  std::optional<backend::PipeReader>& slot = stream == Stream::Stdout ? stdout_ : stderr_;

  std::optional<backend::PipeReader> reader;
  {
    std::lock_guard lock(mutex);
    reader = std::exchange(slot, std::nullopt);
  }
  if (!reader) return std::unexpected(stream_error(std::string(kStreamMissing)));

  std::expected<std::string, PendingException> result = [&]()
      -> std::expected<std::string, PendingException> {
    if (auto ready = await_ready(reader->fd(), POLLIN); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxReadChunk)),
                       '\0');
    auto count = reader->read(std::as_writable_bytes(std::span(buffer)));
    if (!count) return std::unexpected(stream_error(count.error()));
    buffer.resize(*count);
    return buffer;
  }();

  std::lock_guard lock(mutex);
  slot = std::move(reader);
  return result;
}

std::expected<std::size_t, PendingException> ChildState::write_stdin(const std::string& data) {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::optional<backend::PipeWriter> writer;
  {
    std::lock_guard lock(stdin_mutex_);
    writer = std::exchange(stdin_, std::nullopt);
  }
  if (!writer) return std::unexpected(stream_error(std::string(kStdinMissing)));

  std::expected<std::size_t, PendingException> result = [&]()
      -> std::expected<std::size_t, PendingException> {
    if (data.empty()) return 0;
    while (true) {
      if (auto ready = await_ready(writer->fd(), POLLOUT); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
      auto count = writer->write(std::as_bytes(std::span(data)));
      if (count) return *count;
      // Another writer of the same pipe (none but the command's own children could
      // be) filled it between the poll and the write.
      if (count.error().code() == EAGAIN) continue;
      return std::unexpected(stream_error(count.error()));
    }
  }();

  std::lock_guard lock(stdin_mutex_);
  stdin_ = std::move(writer);
  return result;
}

std::expected<void, PendingException> ChildState::close_stdin() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
  return {};
}

std::expected<std::optional<ExitCode>, PendingException> ChildState::try_wait() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard child_lock(child_mutex_);
  {
    std::lock_guard status_lock(status_mutex_);
    if (status_) return status_;
  }
  auto status = child_->try_wait();
  if (!status) return std::unexpected(process_error(status.error()));
  if (!*status) return std::optional<ExitCode>();
  std::lock_guard status_lock(status_mutex_);
  status_ = exit_code_of(**status);
  return status_;
}

std::expected<ExitCode, PendingException> ChildState::wait() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  while (true) {
    {
      std::lock_guard child_lock(child_mutex_);
      {
        std::lock_guard status_lock(status_mutex_);
        if (status_) return *status_;
      }
      auto status = child_->try_wait();
      if (!status) return std::unexpected(process_error(status.error()));
      if (*status) {
        std::lock_guard status_lock(status_mutex_);
        status_ = exit_code_of(**status);
        return *status_;
      }
    }
    if (abandoned_.load()) return std::unexpected(closed_error());
    std::this_thread::sleep_for(kWaitPollInterval);
  }
}

std::expected<void, PendingException> ChildState::terminate() {
  std::lock_guard child_lock(child_mutex_);
  std::lock_guard status_lock(status_mutex_);
  if (status_) return {};
  auto killed = child_->kill();
  if (!killed) return std::unexpected(process_error(killed.error()));
  status_ = ExitCode();
  return {};
}

std::expected<void, PendingException> ChildState::kill() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return terminate();
}

std::expected<void, PendingException> ChildState::close() {
  {
    std::unique_lock lock(lifecycle_mutex_);
    lifecycle_changed_.wait(lock, [this] { return !closing_ || closed_; });
    if (closed_) return {};
    closing_ = true;
  }
  auto outcome = terminate();
  if (!outcome) {
    // The sandbox may go on running with its pipes open: wake whoever waits on it.
    abandoned_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(abandon_event_.get(), &one, sizeof one);
  }
  std::unique_lock lock(lifecycle_mutex_);
  lifecycle_changed_.wait(lock, [this] { return in_flight_ == 0; });
  closing_ = false;
  closed_ = true;
  lifecycle_changed_.notify_all();
  return outcome;
}

// ---- Python objects ----

namespace {

struct SandboxProcessObject {
  PyObject ob_base;
  std::shared_ptr<ChildState> state;
};

using ProcessResultObject = ValueObject<ExitCode>;

PyRef new_process_result(ExitCode code) {
  return new_native_object<ProcessResultObject>(process_result_type(), code);
}

std::shared_ptr<ChildState> state_of(PyObject* self) {
  return reinterpret_cast<SandboxProcessObject*>(self)->state;
}

// Runs `operation` on the object's state without the interpreter lock. The call's own
// reference to the state is dropped before the lock is taken back, so when it is the
// last one the teardown does not hold up other threads.
template <class F>
auto run_released(PyObject* self, F&& operation) {
  std::shared_ptr<ChildState> state = state_of(self);
  GilRelease released;
  auto result = operation(*state);
  state.reset();
  return result;
}

PyObject* raise(const PendingException& error) { return error.raise(); }

PyObject* process_id(PyObject* self, PyObject*) {
  auto id = run_released(self, [](ChildState& state) { return state.id(); });
  if (!id) return raise(id.error());
  return PyLong_FromUnsignedLong(*id);
}

template <Stream S>
PyObject* has_stream(PyObject* self, PyObject*) {
  auto present = run_released(self, [](ChildState& state) { return state.has_stream(S); });
  if (!present) return raise(present.error());
  return PyBool_FromLong(*present ? 1 : 0);
}

template <Stream S>
PyObject* read_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static constexpr Parameters<1> parameters{S == Stream::Stdout ? "read_stdout" : "read_stderr",
                                            {"size"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto size = to_u64((*given)[0], parameters[0]);
  if (!size) return nullptr;
  if (*size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  auto bytes = run_released(self, [&](ChildState& state) { return state.read(S, *size); });
  if (!bytes) return raise(bytes.error());
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* write_stdin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"write_stdin", {"data"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto data = to_bytes((*given)[0], parameters[0]);
  if (!data) return nullptr;
  auto written = run_released(self, [&](ChildState& state) { return state.write_stdin(*data); });
  if (!written) return raise(written.error());
  return PyLong_FromSize_t(*written);
}

PyObject* close_stdin(PyObject* self, PyObject*) {
  auto closed = run_released(self, [](ChildState& state) { return state.close_stdin(); });
  if (!closed) return raise(closed.error());
  Py_RETURN_NONE;
}

PyObject* try_wait(PyObject* self, PyObject*) {
  auto result = run_released(self, [](ChildState& state) { return state.try_wait(); });
  if (!result) return raise(result.error());
  if (!*result) Py_RETURN_NONE;
  return new_process_result(**result).release();
}

PyObject* wait(PyObject* self, PyObject*) {
  auto result = run_released(self, [](ChildState& state) { return state.wait(); });
  if (!result) return raise(result.error());
  return new_process_result(*result).release();
}

PyObject* kill(PyObject* self, PyObject*) {
  auto killed = run_released(self, [](ChildState& state) { return state.kill(); });
  if (!killed) return raise(killed.error());
  Py_RETURN_NONE;
}

PyObject* close(PyObject* self, PyObject*) {
  auto closed = run_released(self, [](ChildState& state) { return state.close(); });
  if (!closed) return raise(closed.error());
  Py_RETURN_NONE;
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<3> parameters{"__exit__", {"_ty", "_value", "_traceback"}, 3};
  if (!parameters.parse(args, nargs, kwnames)) return nullptr;
  auto closed = run_released(self, [](ChildState& state) { return state.close(); });
  if (!closed) return raise(closed.error());
  Py_RETURN_FALSE;
}

// Freeing a process that was never closed tears its sandbox down (a kill confirmed for
// up to seconds); that wait runs without the interpreter lock.
void dealloc_sandbox_process(PyObject* self) {
  std::shared_ptr<ChildState> state = std::move(reinterpret_cast<SandboxProcessObject*>(self)->state);
  reinterpret_cast<SandboxProcessObject*>(self)->state.~shared_ptr();
  if (state) {
    GilRelease released;
    state.reset();
  }
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef sandbox_process_methods[] = {
    {"id", process_id, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("id($self)", "Returns the native process identifier.")},
    {"has_stdin", has_stream<Stream::Stdin>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stdin($self)", "Returns whether stdin is connected to a pipe.")},
    {"has_stdout", has_stream<Stream::Stdout>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stdout($self)",
                             "Returns whether stdout is connected to a pipe.")},
    {"has_stderr", has_stream<Stream::Stderr>, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("has_stderr($self)",
                             "Returns whether stderr is connected to a pipe.")},
    {"read_stdout", fast(read_stream<Stream::Stdout>), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("read_stdout($self, size)", "Reads up to `size` bytes from stdout.")},
    {"read_stderr", fast(read_stream<Stream::Stderr>), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("read_stderr($self, size)", "Reads up to `size` bytes from stderr.")},
    {"write_stdin", fast(write_stdin), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("write_stdin($self, data)",
                             "Writes bytes to stdin and returns the number written.")},
    {"close_stdin", close_stdin, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("close_stdin($self)", "Closes the stdin pipe.")},
    {"try_wait", try_wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("try_wait($self)",
                             "Returns the result without waiting, or `None` while running.")},
    {"wait", wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("wait($self)",
                             "Waits until the process exits or its configured timeout fires.")},
    {"kill", kill, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("kill($self)",
                             "Terminates and confirms the complete sandbox boundary.")},
    {"close", close, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("close($self)",
                             "Terminates the process if needed and releases its native streams.")},
    {"wait_for", wait, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("wait_for($self)", "Compatibility alias for `wait()`.")},
    {"__enter__", enter_method, METH_NOARGS, BURROWKIT_SIGNATURE_DOC("__enter__($self)", "")},
    {"__exit__", fast(exit), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("__exit__($self, _ty, _value, _traceback)", "")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType sandbox_process_class({
    .name = "burrowkit._burrowkit.SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
    .basicsize = sizeof(SandboxProcessObject),
    .dealloc = dealloc_sandbox_process,
    .methods = sandbox_process_methods,
});

PyObject* get_exit_code(PyObject* self, void*) {
  const ExitCode& code = object_cast<ProcessResultObject>(self)->value;
  if (!code) Py_RETURN_NONE;
  return PyLong_FromLong(*code);
}

PyGetSetDef process_result_getset[] = {
    {"exit_code", get_exit_code, nullptr,
     "The exit code, or `None` when the OS reports signal-style termination.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

StaticType process_result_class({
    .name = "burrowkit._burrowkit.ProcessResult",
    .doc = "The result of a completed sandbox process.",
    .basicsize = sizeof(ProcessResultObject),
    .dealloc = dealloc_native_object<ProcessResultObject>,
    .getset = process_result_getset,
});

}  // namespace

PyTypeObject* sandbox_process_type() { return sandbox_process_class.get(); }
PyTypeObject* process_result_type() { return process_result_class.get(); }

PyRef new_sandbox_process(std::shared_ptr<ChildState> state) {
  PyTypeObject* type = sandbox_process_type();
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  new (&reinterpret_cast<SandboxProcessObject*>(object.get())->state)
      std::shared_ptr<ChildState>(std::move(state));
  return object;
}

}  // namespace burrowkit::python
