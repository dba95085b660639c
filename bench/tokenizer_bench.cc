// The search model's tokenizer.json at its real size class: a vocabulary of 262,144 tokens with
// a merge for every token past the base alphabet, shaped like tests/search/fixtures/gemma_like.json
// (byte fallback, the "▁" space, Gemma's specials). Timed: reading the file, which the first
// search of every run pays, and encoding one query, which every search pays.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/tokenizer.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kVocabulary = 262'144;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return s.str();
}

// The fixture's file with its vocabulary grown to kVocabulary by merges of tokens already in
// it, as BPE training grows one: every merge's parts and result are in the vocabulary, ranks in
// the order the tokens were made. Deterministic, so every run times the same file.
struct GeneratedTokenizer {
  fs::path dir;
  fs::path file;
  std::size_t bytes = 0;
  std::size_t merges = 0;

  GeneratedTokenizer() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "tokenizer.json";

    // A plain (sorted) object: the vocabulary's order in the file carries no meaning, and an
    // ordered object's member search is linear.
    nlohmann::json doc = nlohmann::json::parse(read_text(fs::path(TARNWICK_SOURCE_DIR) / "tests/search/fixtures/gemma_like.json"));
    auto& model = doc["model"];
    auto& vocab = model["vocab"];
    auto& merge_list = model["merges"];

    std::unordered_set<std::string> known;
    std::vector<std::string> pieces;  // tokens that merges may combine: no specials, no bytes
    for (const auto& [token, id] : vocab.items()) {
      known.insert(token);
      const bool special = token.size() > 2 && token.front() == '<' && token.back() == '>';
      if (!special && token.find(' ') == std::string::npos && token.find('\n') == std::string::npos) {
        pieces.push_back(token);
      }
    }
    std::int64_t next_id = 0;
    for (const auto& [token, id] : vocab.items()) next_id = std::max<std::int64_t>(next_id, id.get<std::int64_t>() + 1);

    std::mt19937_64 random(20240523);
    // Earlier (shorter) pieces are combined more often than later ones, so most tokens stay
    // word-sized.
    auto pick = [&] {
      const std::size_t n = pieces.size();
      return pieces[std::min(random() % n, random() % n)];
    };
    while (static_cast<std::size_t>(next_id) < kVocabulary) {
      const std::string left = pick();
      const std::string right = pick();
      std::string joined = left + right;
      if (joined.size() > 24 || known.contains(joined)) continue;
      known.insert(joined);
      vocab[joined] = next_id++;
      merge_list.push_back(left + " " + right);
      pieces.push_back(std::move(joined));
    }
    merges = merge_list.size();
    const std::string text = doc.dump(1);
    bytes = text.size();
    std::ofstream(file, std::ios::binary) << text;
  }
  ~GeneratedTokenizer() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const GeneratedTokenizer& generated() {
  static const GeneratedTokenizer tokenizer;
  return tokenizer;
}

void BM_LoadTokenizer262k(benchmark::State& state) {
  const auto& g = generated();
  for (auto _ : state) {
    auto loaded = load_tokenizer(g.file);
    if (!loaded) {
      state.SkipWithError(loaded.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["file_MB"] = static_cast<double>(g.bytes) / 1e6;
  state.counters["merges"] = static_cast<double>(g.merges);
}
BENCHMARK(BM_LoadTokenizer262k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncodeQuery(benchmark::State& state) {
  auto loaded = load_tokenizer(generated().file);
  if (!loaded) {
    state.SkipWithError(loaded.error().text().c_str());
    return;
  }
  const std::string query = "grandmother laughing with the bride after the first dance";
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto encoded = loaded->encode(query);
    if (!encoded) {
      state.SkipWithError(encoded.error().c_str());
      break;
    }
    tokens = encoded->ids.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EncodeQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
