// The text of an XMP sidecar that carries a photo's cull result to Lightroom and other XMP
// readers: the exact text of a new sidecar, and the merge into an existing one, where
// everything foreign survives byte for byte and only the program's own properties and keywords
// are replaced. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cull/photo_pick.h"
#include "util/error.h"
#include "util/text.h"  // xml_escape, which the sidecar writers use

namespace tarnwick {

struct SidecarFacts {
  CullDecision state = CullDecision::Look;
  std::uint32_t stack_id = 0;
  std::optional<float> score;
  std::string reason;
  std::optional<std::uint32_t> orientation;
  std::optional<std::uint32_t> people;
  std::optional<std::string> moment;  // display name
  std::vector<std::string> checks;
  bool duplicate = false;
  std::string shoot;
};

using XmpAttribute = std::pair<std::string, std::string>;  // name, raw value as in the file

// The prefix each of the program's namespaces is written with: its usual one in a new sidecar;
// in a merged one, the prefix the file already binds to that namespace (Adobe's older tools bind
// the XMP basic namespace to "xap"), so that no property is ever stated under two prefixes.
struct SidecarPrefixes {
  std::string xmp = "xmp";
  std::string xmp_dm = "xmpDM";
  std::string dc = "dc";
  std::string lr = "lr";
  std::string tiff = "tiff";
  std::string vorn = "vorn";
};

std::string new_sidecar_text(const SidecarFacts& facts);
// The merged text, or one of the sentences "This sidecar isn't XMP: it has no rdf:Description",
// "This sidecar isn't valid XMP: rdf:Description is not closed", "This sidecar isn't valid
// XMP: {the XML reader's description}". Properties are told by their namespace, whatever prefix
// the file gives it. The keywords of the photo's earlier cull (its old state, moment, people,
// checks and shoot, as the file's own cull keywords and state say) leave dc:subject, so the
// keywords always say what the new facts say.
Result<std::string> merge_sidecar(std::string_view existing, const SidecarFacts& facts);

std::string sidecar_attributes(std::string_view about, const std::vector<XmpAttribute>& first,
                               const std::vector<XmpAttribute>& second, const SidecarFacts& facts,
                               std::string_view line_break, const SidecarPrefixes& prefixes = {});
std::vector<std::string> cull_keywords(const SidecarFacts& facts);
std::vector<std::string> sidecar_keywords(const SidecarFacts& facts);
std::string write_rdf_bag(std::string_view name, const std::vector<std::string>& items);

}  // namespace tarnwick
