// The list path of a large query answer: decoding alone, beside decoding,
// flattening, ordering and writing the output. QUARRIX_BENCH_ANSWER=<file>
// replaces the generated answer with a captured one.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/query.h"
#include "output/table_format.h"
#include "util/json.h"

namespace {

constexpr int kDatasets = 10000;
constexpr int kPropertiesPerDataset = 20;

const char* const kPropertyNames[kPropertiesPerDataset] = {
    "used",          "available", "referenced", "quota",      "refquota",        "reservation", "compression",
    "compressratio", "atime",     "sync",       "recordsize", "checksum",        "dedup",       "readonly",
    "exec",          "copies",    "snapdir",    "acltype",    "casesensitivity", "mountpoint"};

// One property object in the server's form: human text, raw text, typed value.
void appendProperty(std::string& out, int dataset, int property) {
  long long raw = 1024LL * (dataset + 1) * (property + 3);
  if (property % 4 == 0) {
    fmt::format_to(std::back_inserter(out), R"("{}":{{"value":"{:.1f}K","rawvalue":"{}","parsed":{},"source":"NONE"}})",
                   kPropertyNames[property], raw / 1024.0, raw, raw);
  } else if (property % 4 == 1) {
    fmt::format_to(std::back_inserter(out),
                   R"("{}":{{"value":"OFF","rawvalue":"off","parsed":false,"source":"DEFAULT"}})",
                   kPropertyNames[property]);
  } else if (property % 4 == 2) {
    fmt::format_to(std::back_inserter(out),
                   R"("{}":{{"value":"LZ4","rawvalue":"lz4","parsed":"lz4","source":"INHERITED"}})",
                   kPropertyNames[property]);
  } else {
    fmt::format_to(std::back_inserter(out),
                   R"("{}":{{"value":"1.{}x","rawvalue":"1.{}","parsed":1.{},"source":"NONE"}})",
                   kPropertyNames[property], dataset % 97, dataset % 97, dataset % 97);
  }
}

// The text of a file (bench/run passes a captured server answer this way).
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A pool.dataset.query answer of kDatasets datasets in shuffled order, each
// with kPropertiesPerDataset property objects; or, when QUARRIX_BENCH_ANSWER
// names a file, the answer in that file.
const std::string& answer() {
  static const std::string text = [] {
    if (const char* path = std::getenv("QUARRIX_BENCH_ANSWER")) return readFile(path);
    std::vector<int> order(kDatasets);
    for (int i = 0; i < kDatasets; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    std::string out = R"({"jsonrpc":"2.0","id":7,"result":[)";
    for (int n = 0; n < kDatasets; ++n) {
      int i = order[n];
      if (n > 0) out.push_back(',');
      fmt::format_to(std::back_inserter(out),
                     R"({{"id":"tank/ds{:05}","name":"tank/ds{:05}","pool":"tank","type":"FILESYSTEM",)", i, i);
      for (int p = 0; p < kPropertiesPerDataset; ++p) {
        appendProperty(out, i, p);
        out.push_back(',');
      }
      out.append(R"("children":[]})");
    }
    out.append("]}");
    return out;
  }();
  return text;
}

const std::vector<std::string> kDefaultColumns = {"name", "used", "available", "referenced", "mountpoint"};

void setCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer().size()));
  state.counters["answer_MB"] = static_cast<double>(answer().size()) / 1e6;
}

void BM_Decode(benchmark::State& state) {
  answer();
  for (auto _ : state) {
    auto value = qx::ParseJson(answer());
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  setCounters(state);
}

// Decode, flatten, order and build the output text in the given format;
// range(0) set: every member as a column (--all), else five columns.
void listPipeline(benchmark::State& state, std::string_view format) {
  bool allColumns = state.range(0) != 0;
  answer();
  qx::typeQueryParams params;
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    auto response = qx::ReadQueryResponse(answer(), false, params);
    if (!response) {
      state.SkipWithError(response.error().message.c_str());
      break;
    }
    qx::FlatRows rows = qx::GetListFromQueryResponse(std::move(*response));
    std::vector<std::string> columns = allColumns ? qx::GetUsedPropertyColumns(rows, {"name"}) : kDefaultColumns;
    auto text = qx::BuildTableData(format, "datasets", columns, rows);
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      break;
    }
    outputBytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  setCounters(state);
  state.counters["output_MB"] = static_cast<double>(outputBytes) / 1e6;
}

void BM_DecodeFlattenOrderTable(benchmark::State& state) { listPipeline(state, "table"); }
void BM_DecodeFlattenOrderCsv(benchmark::State& state) { listPipeline(state, "csv"); }
void BM_DecodeFlattenOrderJson(benchmark::State& state) { listPipeline(state, "json"); }

// Flattening and ordering alone, on a freshly decoded answer each time.
void BM_FlattenOrder(benchmark::State& state) {
  qx::typeQueryParams params;
  for (auto _ : state) {
    state.PauseTiming();
    auto value = qx::ParseJson(answer());
    boost::json::array& results = value->as_object()["result"].as_array();
    state.ResumeTiming();
    auto rows = qx::GetListFromQueryResponse(qx::FlattenQueryResults(results, false, params));
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    value = {};
    rows = {};
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFlattenOrderTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFlattenOrderCsv)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFlattenOrderJson)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenOrder)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
