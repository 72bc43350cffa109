// One-time cells and interpreter-lock scopes under several threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "embedded_python.hpp"
#include "gil.hpp"
#include "once_cell.hpp"

namespace burrowkit::python {
namespace {

using testing::take_error;

TEST(OnceCell, FailedCreationStoresNothingAndIsRetried) {
  OnceCell<PyObject> cell;
  int attempts = 0;
  auto failing = [&attempts]() -> PyObject* {
    ++attempts;
    PyErr_SetString(PyExc_ValueError, "not yet");
    return nullptr;
  };
  EXPECT_EQ(cell.get_or_create(failing), nullptr);
  EXPECT_EQ(take_error(), "ValueError: not yet");
  EXPECT_EQ(cell.get(), nullptr);

  auto creating = [&attempts] {
    ++attempts;
    return Py_None;
  };
  EXPECT_EQ(cell.get_or_create(creating), Py_None);
  EXPECT_EQ(cell.get_or_create(creating), Py_None);
  EXPECT_EQ(attempts, 2);
}

// The creator releases the interpreter lock halfway, as an allocation that runs a
// collection may; the other threads must wait for its result instead of creating their
// own, and nobody may deadlock on the interpreter lock.
TEST(OnceCell, ConcurrentUsersWaitForTheOneCreation) {
  OnceCell<PyObject> cell;
  std::atomic<int> creations = 0;
  PyObject* created = PyLong_FromLong(123456789);
  std::vector<PyObject*> seen(4, nullptr);
  {
    GilRelease released;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        GilAcquire held;
        seen[i] = cell.get_or_create([&] {
          ++creations;
          without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
          return created;
        });
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(creations.load(), 1);
  for (PyObject* value : seen) EXPECT_EQ(value, created);
  Py_DECREF(created);
}

TEST(Gil, WithoutGilReleasesTheLockAndReturnsTheResult) {
  ASSERT_EQ(PyGILState_Check(), 1);
  int held_inside = without_gil([] { return PyGILState_Check(); });
  EXPECT_EQ(held_inside, 0);
  EXPECT_EQ(PyGILState_Check(), 1);
}

}  // namespace
}  // namespace burrowkit::python
