/*
 * Shortens the name first, because pthread_setname_np refuses one over 15 bytes instead of cutting
 * it.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace veloran::platform {

void name_thread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace veloran::platform
