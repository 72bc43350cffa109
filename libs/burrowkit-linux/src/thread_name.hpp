// Names the calling thread. Linux keeps 15 bytes of a thread name, so longer names
// are cut to their first 15 bytes ("burrowkit-timeout" shows as "burrowkit-timeo").
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace burrowkit::linux_backend {

inline void name_current_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace burrowkit::linux_backend
