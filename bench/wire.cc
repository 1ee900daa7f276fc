// Packing and unpacking a record certificate with 100 voters in prepare and commit,
// each against copying the frame's bytes into a fresh buffer (the least any codec must
// do). Goal: ours at least 0.3 times as fast as the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "record_fixture.h"
#include "wire/frame.h"

namespace {

using namespace veloran;

const json::Value& record() {
  static const json::Value value = bench::sample_record(100);
  return value;
}

const std::string& frame() {
  static const std::string bytes = [] {
    Result<std::string> packed = wire::pack(wire::record_magic, record(), wire::record_frame_limit);
    if (!packed.ok()) std::abort();
    return std::move(packed).value();
  }();
  return bytes;
}

void copy_frame(benchmark::State& state) {
  const std::string& bytes = frame();
  for (auto _ : state) {
    std::unique_ptr<char[]> buffer(new char[bytes.size()]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void pack_ours(benchmark::State& state) {
  const json::Value& value = record();
  for (auto _ : state) {
    Result<std::string> packed = wire::pack(wire::record_magic, value, wire::record_frame_limit);
    if (!packed.ok()) {
      state.SkipWithError("pack failed");
      break;
    }
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}

void unpack_ours(benchmark::State& state) {
  const std::string& bytes = frame();
  for (auto _ : state) {
    Result<wire::Layout> outline = wire::layout(bytes, wire::record_frame_limit, false);
    if (!outline.ok()) {
      state.SkipWithError("layout failed");
      break;
    }
    Result<json::Value> value = wire::unpack(bytes, outline->header_end, outline->vote);
    if (!value.ok()) {
      state.SkipWithError("unpack failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Real time: the base64 work of the slots is spread over the worker pool.
BENCHMARK(pack_ours)->Name("pack/ours")->UseRealTime();
BENCHMARK(copy_frame)->Name("pack/baseline")->UseRealTime();
BENCHMARK(unpack_ours)->Name("unpack/ours")->UseRealTime();
BENCHMARK(copy_frame)->Name("unpack/baseline")->UseRealTime();

}  // namespace
