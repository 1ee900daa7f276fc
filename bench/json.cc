// Reading and writing the canonical JSON of a record certificate with 100 voters in
// prepare and commit (about 14 MB, nearly all of it base64 signature texts), against
// nlohmann::json parsing and dumping the same bytes. Goal: ours at least 1 GB/s and at
// least 3 times as fast as the baseline, both ways.
// readsimd: our strict reader (which also refuses duplicate names and non-integer
// numbers) against simdjson's DOM parse of the same bytes. Goal: 0.5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <malloc.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "record_fixture.h"

namespace {

using namespace veloran;

// glibc gives freed heap tops back to the kernel past a threshold that moves with the
// large blocks that happen to have been freed before. Unpinned, each iteration may
// fault its 14 MB in afresh, and the run measures the kernel's page faults for ours
// and the baseline alike, differently depending on benchmark order.
const bool allocator_pinned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

const std::string& record_text() {
  static const std::string text = canonical(bench::sample_record(100));
  return text;
}

const json::Value& parsed_record() {
  static const json::Value value = [] {
    Result<json::Value> read = Unique::read(record_text());
    if (!read.ok()) std::abort();
    return std::move(read).value();
  }();
  return value;
}

const nlohmann::json& baseline_record() {
  static const nlohmann::json value = nlohmann::json::parse(record_text());
  return value;
}

void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}

void read_ours(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    Result<json::Value> value = Unique::read(text);
    if (!value.ok()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state);
}

void read_baseline(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state);
}

void readsimd_baseline(benchmark::State& state) {
  const simdjson::padded_string text(record_text());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element value;
    if (parser.parse(text).get(value) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state);
}

void write_ours(benchmark::State& state) {
  const json::Value& value = parsed_record();
  for (auto _ : state) {
    std::string text = canonical(value);
    benchmark::DoNotOptimize(text);
  }
  count_bytes(state);
}

void write_baseline(benchmark::State& state) {
  const nlohmann::json& value = baseline_record();
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  count_bytes(state);
}

BENCHMARK(read_ours)->Name("read/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(read_baseline)->Name("read/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(readsimd_baseline)->Name("readsimd/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(write_ours)->Name("write/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(write_baseline)->Name("write/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
