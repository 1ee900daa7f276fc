#include "lib/crash_point.h"

#ifdef VELORAN_CRASH_POINTS

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace veloran {

namespace {

struct Points {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> hits;
  std::string fail_name;
  std::uint64_t fail_hit = 0;  // 0: not armed
  // Hits of the point the environment names, counted apart from `hits`, which tests
  // restart.
  std::uint64_t exit_count = 0;
};

Points& points() {
  static Points shared;
  return shared;
}

// The environment is read at every hit, not once: a test may fork a child and arm it
// after the parent has already passed crash points.
bool exit_now(Points& all, std::string_view name) {
  const char* armed = std::getenv("VELORAN_CRASH_POINT");
  if (armed == nullptr || name != armed) return false;
  const char* hit = std::getenv("VELORAN_CRASH_HIT");
  const std::uint64_t chosen = hit != nullptr ? std::strtoull(hit, nullptr, 10) : 1;
  return ++all.exit_count == (chosen == 0 ? 1 : chosen);
}

}  // namespace

Status crash_point(std::string_view name) {
  Points& all = points();
  const std::lock_guard<std::mutex> hold(all.mutex);
  if (exit_now(all, name)) _exit(crash_points::crash_exit_status);
  auto entry = all.hits.try_emplace(std::string(name), 0).first;
  if (++entry->second == all.fail_hit && name == all.fail_name) {
    return Error::storage("crash point " + std::string(name));
  }
  return {};
}

namespace crash_points {

void fail_at(std::string name, std::uint64_t hit) {
  Points& all = points();
  const std::lock_guard<std::mutex> hold(all.mutex);
  all.hits.clear();
  all.fail_name = std::move(name);
  all.fail_hit = hit;
}

void reset() {
  Points& all = points();
  const std::lock_guard<std::mutex> hold(all.mutex);
  all.hits.clear();
  all.fail_name.clear();
  all.fail_hit = 0;
}

std::uint64_t hits(std::string_view name) {
  Points& all = points();
  const std::lock_guard<std::mutex> hold(all.mutex);
  const auto found = all.hits.find(name);
  return found == all.hits.end() ? 0 : found->second;
}

}  // namespace crash_points

}  // namespace veloran

#endif
