// The culling models' catalogue: which files make up each model, how large they are, where they
// are published and under which notice.
//
// The program carries the fixed facts (ids, file names, sizes, the paths of the files on the
// maker's update host and on the public model hub, the notices). What it cannot know by itself,
// the hosts' addresses and the published SHA-256 digests, comes from a catalogue data file that
// the build or the environment names; a stand-in host may also give other sizes for its own
// small files. No digest is ever made up: a file without one is never taken for verified.
//
// The data file is a JSON object; every key is optional:
//   {
//     "updateHost": "https://...",   the maker's update host (first source of every file it has)
//     "hubHost": "https://...",      the public model hub (second source; photo search's only one)
//     "files": {"<model id>/<file name>": {"sha256": "<64 lower-case hex>", "size": N}}
//   }
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/registry.h"
#include "util/error.h"

namespace tarnwick::models {

// The environment variable naming the catalogue data file; when unset or blank, the file the
// build names (TARNWICK_MODEL_CATALOGUE_FILE), if any.
inline constexpr std::string_view kModelCatalogueVariable = "TARNWICK_MODEL_CATALOGUE";
// The environment variable naming a certificate authority file that model downloads trust in
// place of the system's, for a local stand-in host with a certificate of its own. Unset or
// blank: the system's authorities.
inline constexpr std::string_view kModelCaVariable = "TARNWICK_MODEL_CA";

// The catalogue with nothing but the built-in facts: no sources and no digests. It names the
// cull model, the judge model and photo search's model, in that order.
std::vector<ModelSpec> built_in_catalogue();

// Whether the model keepers fetch and verify this model in the background. Photo search's model
// is fetched only when the user asks for it, so a keeper never touches it.
bool kept_in_background(std::string_view model_id);

// The catalogue completed with the data file's text. Fails with one sentence when the text is
// not such an object: a host that is not an https address, a file no model has, a digest that
// is not 64 lower-case hexadecimal characters, an unknown key.
Result<std::vector<ModelSpec>> catalogue_from_data(std::string_view json_text);

// The data file this run reads: the environment's, else the build's; nothing when neither names
// one.
std::optional<std::filesystem::path> model_catalogue_file();

// The catalogue of this run: built_in_catalogue() completed with model_catalogue_file(), or the
// built-in facts alone when no file is named. Fails when the named file cannot be read or is
// not a valid catalogue.
Result<std::vector<ModelSpec>> load_model_catalogue();

// The certificate authority file named by TARNWICK_MODEL_CA, if any.
std::optional<std::string> model_ca_file();

}  // namespace tarnwick::models
