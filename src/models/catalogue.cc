/*
 * Builds the list of model files the program can fetch, from a table compiled in here and an
 * optional JSON file that says where to fetch them. The table fixes the ids, file names, sizes,
 * paths and notices; the JSON supplies the hosts and may replace sizes and digests, but it can't
 * add a model or a file. load_model_catalogue finds the JSON through model_catalogue_file, reads
 * it and hands the text to catalogue_from_data, which fills in a fresh copy from
 * built_in_catalogue. Failures come back as a Result holding a sentence that can be shown as it
 * stands.
 */
#include "models/catalogue.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/json.h"
#include "util/read_file.h"

#ifndef TARNWICK_MODEL_CATALOGUE_FILE
// A build may define this as a string literal holding a path; model_catalogue_file falls back on
// it when the environment names none.
#define TARNWICK_MODEL_CATALOGUE_FILE ""
#endif

namespace tarnwick::models {
namespace {

// One published file: its local name and size, and its paths on the two hosts (an empty path:
// not published there). The hub keeps its own capitalisation; the local name is always the
// lower-case one.
struct FixedFile {
  // May contain a folder, as in "onnx/model_q4.onnx", and is also the part after the model id in
  // the keys of the JSON's "files".
  std::string_view name;
  std::uint64_t size;
  std::string_view update_path;
  std::string_view hub_path;
};

// The hub's download path of the search model's ONNX export at its pinned revision.
#define kSearchHubPrefix "/onnx-community/embeddinggemma-2-ONNX/resolve/daa72c51243991dfcaf9f9137d2c573d8f7790c0/"

// The views point at string literals, which live as long as the program; text built at run time
// would leave them dangling.
struct FixedModel {
  std::string_view id;
  std::vector<FixedFile> files;
  std::string_view notice;
};

// Built on the first call and then shared, so the reference stays valid. The order of models and
// files matters: catalogue_from_data pairs this table with built_in_catalogue's result by index.
const std::vector<FixedModel>& fixed_models() {
  static const std::vector<FixedModel> models = {
      {kCullModelId,
       {{"model.onnx", 88'532'934, "/models/dinov2-small/8b1f705a/model.onnx",
         "/onnx-community/dinov2-small/resolve/8b1f705a3a7f6f062f6bdd21986c1583d3ef105d/onnx/model.onnx"}},
       "DINOv2-small by Meta AI (https://github.com/facebookresearch/dinov2)\n"
       "ONNX export from onnx-community/dinov2-small at revision 8b1f705a3a7f6f062f6bdd21986c1583d3ef105d\n"
       "Licensed under the Apache License, Version 2.0 (https://www.apache.org/licenses/LICENSE-2.0)\n"},
      {kJudgeModelId,
       {{"gemma-4-e4b-it-q4_0.gguf", 4'590'807'392, "/models/gemma-4-e4b-it/a69f018d/gemma-4-e4b-it-q4_0.gguf",
         "/ggml-org/gemma-4-E4B-it-GGUF/resolve/a69f018d7678a2b9f5e705f8903d6fb29b9b25dc/gemma-4-E4B-it-Q4_0.gguf"},
        {"mmproj-gemma-4-e4b-it-bf16.gguf", 991'552'256,
         "/models/gemma-4-e4b-it/a69f018d/mmproj-gemma-4-e4b-it-bf16.gguf",
         "/ggml-org/gemma-4-E4B-it-GGUF/resolve/a69f018d7678a2b9f5e705f8903d6fb29b9b25dc/mmproj-gemma-4-E4B-it-BF16.gguf"}},
       "Gemma 4 E4B instruct by Google (https://github.com/google-deepmind/gemma)\n"
       "GGUF conversion from ggml-org/gemma-4-E4B-it-GGUF at revision a69f018d7678a2b9f5e705f8903d6fb29b9b25dc\n"
       "Licensed under the Apache License, Version 2.0 (https://www.apache.org/licenses/LICENSE-2.0)\n"},
      // Photo search's model lives on the public hub only. Its notice names the model's page on
      // the hub, so "{hub}" stands for the hub host the data gives.
      {kSearchModelId,
       {{"onnx/model_q4.onnx", 490'742, "", kSearchHubPrefix "onnx/model_q4.onnx"},
        {"onnx/model_q4.onnx_data", 174'028'800, "", kSearchHubPrefix "onnx/model_q4.onnx_data"},
        {"onnx/vision_encoder_q4.onnx", 159'400, "", kSearchHubPrefix "onnx/vision_encoder_q4.onnx"},
        {"onnx/vision_encoder_q4.onnx_data", 108'957'696, "", kSearchHubPrefix "onnx/vision_encoder_q4.onnx_data"},
        {"tokenizer.json", 32'170'510, "", kSearchHubPrefix "tokenizer.json"}},
       "EmbeddingGemma 2, by Google DeepMind ({hub}/google/embeddinggemma-2).\n"
       "ONNX export: onnx-community/embeddinggemma-2-ONNX, revision daa72c51243991dfcaf9f9137d2c573d8f7790c0.\n"
       "Licensed under the Apache License, Version 2.0 (https://www.apache.org/licenses/LICENSE-2.0).\n"
       "The model hub's licence tag of both repositories is \"apache-2.0\"; the model card links to\n"
       "Apache License 2.0 | Gemma (https://ai.google.dev/gemma/apache_2).\n"},
  };
  return models;
}

// A SHA-256 digest is 32 bytes, so 64 digits at two per byte. Upper-case digits are refused, not
// converted.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

AppError bad(std::string sentence) { return AppError::msg(std::move(sentence)); }

// A host's base address: https, with a host, no query or fragment; a trailing "/" is dropped so
// the fixed paths can follow it.
Result<std::string> read_host(const Json& value, std::string_view key) {
  auto text = read_string(value);
  // One sentence serves both a value that isn't a string and an address of the wrong form.
  const std::string sentence = fmt::format("The model catalogue's {} must be an https address.", key);
  if (!text) return fail(bad(sentence));
  std::string host = *text;
  constexpr std::string_view kScheme = "https://";
  if (!host.starts_with(kScheme) || host.size() == kScheme.size() ||
      host.find_first_of("?# \t\r\n", kScheme.size()) != std::string::npos) {
    return fail(bad(sentence));
  }
  while (host.size() > kScheme.size() && host.back() == '/') host.pop_back();
  return host;
}

// The notice with the hub host in place of "{hub}" (the cull notices have none).
std::string notice_for(const FixedModel& model, std::string_view hub_host) {
  std::string notice(model.notice);
  constexpr std::string_view kHub = "{hub}";
  // Replaces the first "{hub}" only; a notice that used the marker twice would keep the second
  // one.
  if (auto at = notice.find(kHub); at != std::string::npos) notice.replace(at, kHub.size(), hub_host);
  return notice;
}

}  // namespace

// Keeps the table's order of models and files. The files have no sources yet; catalogue_from_data
// adds those once it knows the hosts.
std::vector<ModelSpec> built_in_catalogue() {
  std::vector<ModelSpec> specs;
  for (const auto& model : fixed_models()) {
    ModelSpec spec{std::string(model.id), {}, notice_for(model, "")};
    for (const auto& file : model.files) spec.files.push_back({std::string(file.name), "", {}, file.size});
    specs.push_back(std::move(spec));
  }
  return specs;
}

// True for any id other than the search model's, including ids the table doesn't have.
bool kept_in_background(std::string_view model_id) { return model_id != kSearchModelId; }

// Stops at the first problem and returns only the error, never a half-filled list. Unknown keys
// are errors too, so a misspelt "hubhost" is reported instead of being silently ignored.
Result<std::vector<ModelSpec>> catalogue_from_data(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed) return fail(bad(fmt::format("The model catalogue is not valid JSON: {}.", parsed.error().message)));
  const Json& root = *parsed;
  if (!root.is_object()) return fail(bad("The model catalogue must be a JSON object."));

  std::string update_host, hub_host;
  // Points into `parsed`, which outlives it. The entries are applied after the loop, so the order
  // of the top-level keys doesn't matter.
  const Json* files = nullptr;
  for (const auto& [key, value] : root.items()) {
    if (key == "updateHost") {
      auto host = read_host(value, key);
      if (!host) return fail(host.error());
      update_host = *host;
    } else if (key == "hubHost") {
      auto host = read_host(value, key);
      if (!host) return fail(host.error());
      hub_host = *host;
    } else if (key == "files") {
      if (!value.is_object()) return fail(bad("The model catalogue's files must be a JSON object."));
      files = &value;
    } else {
      return fail(bad(fmt::format("The model catalogue has an unknown key \"{}\".", key)));
    }
  }

  std::vector<ModelSpec> specs = built_in_catalogue();
  const auto& fixed = fixed_models();
  // The same m and f index both lists, which holds because built_in_catalogue copies the table one
  // to one.
  for (std::size_t m = 0; m < specs.size(); ++m) {
    for (std::size_t f = 0; f < specs[m].files.size(); ++f) {
      const FixedFile& published = fixed[m].files[f];
      // The update host's address goes in ahead of the hub's. A host that the JSON leaves out adds
      // no source.
      if (!update_host.empty() && !published.update_path.empty()) {
        specs[m].files[f].sources.push_back(update_host + std::string(published.update_path));
      }
      // Relies on each file in the table having a hub path.
      if (!hub_host.empty()) specs[m].files[f].sources.push_back(hub_host + std::string(published.hub_path));
    }
    // Made again from the table's text, because built_in_catalogue has already replaced the marker
    // in its copy.
    specs[m].notice = notice_for(fixed[m], hub_host);
  }
  // Without "files", the built-in sizes and digests stand.
  if (files == nullptr) return specs;

  for (const auto& [key, value] : files->items()) {
    // Points into `specs`, whose vectors must not grow while it is in use.
    ModelFile* target = nullptr;
    for (auto& spec : specs) {
      for (auto& file : spec.files) {
        // Compares the whole key instead of splitting it at "/", since file names can contain
        // slashes themselves.
        if (key == spec.id + "/" + file.name) target = &file;
      }
    }
    if (target == nullptr) return fail(bad(fmt::format("The model catalogue names a file that no model has: \"{}\".", key)));
    if (!value.is_object()) return fail(bad(fmt::format("The model catalogue's entry for \"{}\" must be a JSON object.", key)));
    // Both fields are optional and independent: an entry with only "size" leaves the digest as it
    // was, and an empty object changes nothing.
    for (const auto& [field, v] : value.items()) {
      if (field == "sha256") {
        auto digest = read_string(v);
        if (!digest || !is_lower_hex_digest(*digest)) {
          return fail(bad(fmt::format(
              "The model catalogue's sha256 for \"{}\" must be 64 lower-case hexadecimal characters.", key)));
        }
        target->sha256 = *digest;
      } else if (field == "size") {
        auto size = read_u64(v);
        if (!size || *size == 0) {
          return fail(bad(fmt::format("The model catalogue's size for \"{}\" must be a whole number above 0.", key)));
        }
        target->size = *size;
      } else {
        return fail(bad(fmt::format("The model catalogue's entry for \"{}\" has an unknown key \"{}\".", key, field)));
      }
    }
  }
  return specs;
}

// The environment variable wins over the path set at build time, and counts as unset when empty.
// Whether the file exists isn't checked here; load_model_catalogue reports that when it reads it.
std::optional<std::filesystem::path> model_catalogue_file() {
  // getenv needs null-terminated text, hence the std::string. The pointer it returns belongs to
  // the environment, not to that temporary.
  const char* env = std::getenv(std::string(kModelCatalogueVariable).c_str());
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  constexpr std::string_view built = TARNWICK_MODEL_CATALOGUE_FILE;
  if (!built.empty()) return std::filesystem::path(std::string(built));
  return std::nullopt;
}

// With no path configured the built-in list is the answer, but a configured file that can't be
// read or parsed is an error, with no fallback to the built-in list.
Result<std::vector<ModelSpec>> load_model_catalogue() {
  auto path = model_catalogue_file();
  if (!path) return built_in_catalogue();
  auto bytes = read_regular_file(*path);
  if (!bytes) {
    // not_regular is tested first; the system's error text is used only when it is false.
    const std::string cause = bytes.error().not_regular ? "not a regular file" : std::strerror(bytes.error().err);
    return fail(AppError::io(fmt::format("The model catalogue {} couldn't be read: {}.", path->string(), cause)));
  }
  auto specs = catalogue_from_data(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!specs) {
    // Moves the full stop behind the path: "... must be a JSON object." becomes "... must be a
    // JSON object (in <path>)."
    std::string sentence = specs.error().text();
    if (sentence.ends_with('.')) sentence.pop_back();
    return fail(AppError::msg(fmt::format("{} (in {}).", sentence, path->string())));
  }
  return specs;
}

// Unset, empty, or only spaces and tabs all give nullopt. Any other value is returned untrimmed,
// so a leading space stays part of the path.
std::optional<std::string> model_ca_file() {
  const char* env = std::getenv(std::string(kModelCaVariable).c_str());
  if (env == nullptr) return std::nullopt;
  std::string value = env;
  if (value.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return value;
}

}  // namespace tarnwick::models
