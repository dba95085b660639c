#include "xmp/sidecar_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include "xmp/xml_outline.h"

namespace tarnwick {
namespace {

using xmp::RawAttribute;
using xmp::XmlElement;
using xmp::XmlOutline;

struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};

// The namespaces of the properties a sidecar carries, in the order a new sidecar declares them.
constexpr std::array<Namespace, 6> kNamespaces{{
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"xmpDM", "http://ns.adobe.com/xmp/1.0/DynamicMedia/"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"lr", "http://ns.adobe.com/lightroom/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"vorn", "https://plumeris.com/ns/cull/1.0/"},
}};

enum NamespaceIndex { kXmp, kXmpDM, kDc, kLr, kTiff, kVorn };

constexpr std::string_view kDescription = "rdf:Description";
constexpr std::string_view kSubject = "subject";                          // in dc
constexpr std::string_view kHierarchicalSubject = "hierarchicalSubject";  // in lr

std::string& prefix_of(SidecarPrefixes& prefixes, std::size_t index) {
  switch (index) {
    case kXmp: return prefixes.xmp;
    case kXmpDM: return prefixes.xmp_dm;
    case kDc: return prefixes.dc;
    case kLr: return prefixes.lr;
    case kTiff: return prefixes.tiff;
    default: return prefixes.vorn;
  }
}

// A name as XML namespaces read it: the namespace URI its prefix is bound to, and its local part.
struct ExpandedName {
  std::string_view uri;
  std::string_view local;
};

// Prefix to namespace URI (as written in the file) of the declarations in force at an element;
// "" is the default namespace.
using Bindings = std::map<std::string, std::string, std::less<>>;

// The expanded form of a qualified name under `bindings`. An unprefixed attribute is in no
// namespace. A prefix the file never declares is read as the program's own prefix of that name,
// so a sloppy sidecar's "xmp:Rating" still counts as the rating it means.
ExpandedName expand(std::string_view name, const Bindings& bindings, bool attribute) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos && attribute) return {{}, name};
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  if (auto bound = bindings.find(prefix); bound != bindings.end()) return {bound->second, local};
  for (const Namespace& ns : kNamespaces) {
    if (ns.prefix == prefix) return {ns.uri, local};
  }
  return {{}, local};
}

bool is(const ExpandedName& name, std::size_t ns, std::string_view local) {
  return name.uri == kNamespaces[ns].uri && name.local == local;
}

// The properties this program writes: a merge drops them wherever they stand, under whatever
// prefix, before writing its own, so a sidecar never states two ratings or two orientations.
bool is_own_property(const ExpandedName& name) {
  return is(name, kXmp, "Rating") || is(name, kXmp, "Label") || is(name, kXmpDM, "pick") ||
         is(name, kXmpDM, "good") || is(name, kTiff, "Orientation") || name.uri == kNamespaces[kVorn].uri;
}

bool is_cull_keyword(std::string_view item) { return item == "Vorn" || item.starts_with("Vorn|"); }

struct StateAttributes {
  std::string_view rating;
  std::string_view label;  // empty: not written
  std::string_view pick;
  std::string_view good;  // empty: not written
  std::string_view state;
  std::string_view keyword;
};

StateAttributes state_attributes(CullDecision state) {
  switch (state) {
    case CullDecision::Keeper:
      return {"3", "Green", "1", "True", "keeper", "Keeper"};
    case CullDecision::Look:
      return {"2", "Yellow", "0", "", "look", "Needs a look"};
    case CullDecision::Similar:
      return {"1", "", "0", "", "similar", "Similar"};
    case CullDecision::Reject:
      return {"0", "Red", "-1", "False", "reject", "Reject"};
  }
  return {"2", "Yellow", "0", "", "look", "Needs a look"};
}

std::optional<CullDecision> decision_of(std::string_view state) {
  for (CullDecision d : {CullDecision::Keeper, CullDecision::Look, CullDecision::Similar, CullDecision::Reject}) {
    if (state == state_attributes(d).state) return d;
  }
  return std::nullopt;
}

// A value carried from the file goes back between double quotes. Only a file that quoted it
// with apostrophes can have a double quote in it, and that one would end the value early and
// break the whole sidecar; as a reference it means the same. References already in the value
// stay as they are, so the value still reads exactly as it did.
std::string kept_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_attribute(std::string& out, std::string_view line_break, std::string_view name, std::string_view value) {
  out += line_break;
  out += "   ";
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

std::string_view slice(std::string_view text, std::size_t begin, std::size_t end) {
  return text.substr(begin, end - begin);
}

// The merge of one existing sidecar: the parts of the text it keeps and what replaces the rest.
class Merge {
 public:
  Merge(std::string_view text, const XmlOutline& outline, const SidecarFacts& facts)
      : text_(text), elements_(outline.elements), facts_(facts) {}

  Result<std::string> run(std::size_t description_index) {
    const XmlElement& description = elements_[description_index];
    const std::string_view line_break = text_.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    flat_ = sidecar_keywords(facts_);
    hierarchical_ = cull_keywords(facts_);

    // Other descriptions of the same resource beside the first one (some writers give each
    // namespace its own) still lose the program's properties, and their keyword bags are merged
    // where they stand, so no property of ours ends up stated twice.
    std::vector<std::size_t> siblings;
    for (std::size_t i = description_index + 1; i < elements_.size(); ++i) {
      if (elements_[i].name == kDescription && elements_[i].parent == description.parent) siblings.push_back(i);
    }
    std::vector<std::size_t> descriptions{description_index};
    descriptions.insert(descriptions.end(), siblings.begin(), siblings.end());
    bool has_subject = false;
    bool has_hierarchical = false;
    for (std::size_t i = description_index + 1; i < elements_.size(); ++i) {
      const auto parent = elements_[i].parent;
      if (!parent || std::find(descriptions.begin(), descriptions.end(), *parent) == descriptions.end()) continue;
      const ExpandedName name = element_name(i);
      has_subject = has_subject || is(name, kDc, kSubject);
      has_hierarchical = has_hierarchical || is(name, kLr, kHierarchicalSubject);
    }
    if (auto earlier = note_earlier_keywords(descriptions); !earlier) return fail(earlier.error());

    std::string out(slice(text_, 0, description.begin));
    out += start_tag(description_index, line_break);
    auto content = children(description_index);
    if (!content) return fail(content.error());
    out += *content;
    if (!has_subject) {
      out += line_break;
      out += "   ";
      out += write_rdf_bag(prefixes_.dc + ":" + std::string(kSubject), flat_);
    }
    if (!has_hierarchical) {
      out += line_break;
      out += "   ";
      out += write_rdf_bag(prefixes_.lr + ":" + std::string(kHierarchicalSubject), hierarchical_);
    }
    if (description.empty) {
      out += line_break;
      out += "  </rdf:Description>";
    } else {
      out += slice(text_, description.end_tag_begin, description.end);
    }

    std::size_t at = description.end;
    for (std::size_t index : siblings) {
      const XmlElement& sibling = elements_[index];
      out += slice(text_, at, sibling.begin);
      out += sibling_start_tag(index);
      auto inner = children(index);
      if (!inner) return fail(inner.error());
      out += *inner;
      out += slice(text_, sibling.end_tag_begin, sibling.end);
      at = sibling.end;
    }
    out += text_.substr(at);
    return out;
  }

 private:
  std::string_view start_tag_text(std::size_t index) const {
    const XmlElement& e = elements_[index];
    return slice(text_, e.begin, e.start_tag_end);
  }

  // The declarations in force at an element: those of the elements around it, outermost first,
  // then its own; a nearer declaration of a prefix wins.
  Bindings bindings_at(std::size_t index) const {
    std::vector<std::size_t> chain{index};
    while (const auto parent = elements_[chain.back()].parent) chain.push_back(*parent);
    Bindings bindings;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const RawAttribute& a : xmp::raw_attributes(start_tag_text(*it))) {
        if (a.name == "xmlns") bindings[""] = std::string(a.value);
        if (a.name.starts_with("xmlns:")) bindings[std::string(a.name.substr(6))] = std::string(a.value);
      }
    }
    return bindings;
  }

  ExpandedName element_name(std::size_t index) {
    auto [cached, fresh] = bindings_.try_emplace(index);
    if (fresh) cached->second = bindings_at(index);
    return expand(elements_[index].name, cached->second, false);
  }

  // The flat keywords the program wrote at its earlier cull of the photo: the last parts of its
  // hierarchical keywords that the file still carries, and the word of the state it recorded.
  // They leave dc:subject, so a photo that is now a keeper no longer says "Reject" there.
  Result<void> note_earlier_keywords(const std::vector<std::size_t>& descriptions) {
    for (std::size_t d : descriptions) {
      const Bindings bindings = bindings_at(d);
      for (const RawAttribute& a : xmp::raw_attributes(start_tag_text(d))) {
        if (!is(expand(a.name, bindings, true), kVorn, "State")) continue;
        if (const auto state = decision_of(a.value)) earlier_flat_.emplace_back(state_attributes(*state).keyword);
      }
      for (std::size_t i = d + 1; i < elements_.size() && elements_[i].begin < elements_[d].end_tag_begin; ++i) {
        if (elements_[i].parent != d || !is(element_name(i), kLr, kHierarchicalSubject)) continue;
        auto items = xmp::xml_list_items(slice(text_, elements_[i].begin, elements_[i].end));
        if (!items) return fail(AppError::msg(fmt::format("This sidecar isn't valid XMP: {}", items.error().text())));
        for (const std::string& item : *items) {
          if (item.starts_with("Vorn|")) earlier_flat_.push_back(item.substr(item.rfind('|') + 1));
        }
      }
    }
    return {};
  }

  // The first description's start tag, written anew from its sorted attributes. The program's
  // namespaces are written with the prefixes the file binds to them where it does; the others
  // are declared here, under their usual prefix unless the file uses that for something else.
  std::string start_tag(std::size_t description_index, std::string_view line_break) {
    const Bindings bindings = bindings_at(description_index);
    std::string about;
    std::vector<XmpAttribute> first;
    std::vector<XmpAttribute> second;
    for (const RawAttribute& a : xmp::raw_attributes(start_tag_text(description_index))) {
      if (a.name == "rdf:about") {
        about = a.value;
      } else if (a.name.starts_with("xmlns:")) {
        first.emplace_back(a.name, a.value);
      } else if (!is_own_property(expand(a.name, bindings, true))) {
        second.emplace_back(a.name, a.value);
      }
    }
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < kNamespaces.size(); ++i) {
      const Namespace& ns = kNamespaces[i];
      std::string& prefix = prefix_of(prefixes_, i);
      const auto usual = bindings.find(ns.prefix);
      if (usual != bindings.end() && usual->second == ns.uri) {
        prefix = ns.prefix;
      } else if (const auto bound = std::ranges::find_if(
                     bindings, [&](const auto& b) { return !b.first.empty() && b.second == ns.uri; });
                 bound != bindings.end()) {
        prefix = bound->first;
      } else {
        prefix = ns.prefix;
        for (int n = 1; bindings.contains(prefix) || std::ranges::find(taken, prefix) != taken.end(); ++n) {
          prefix = fmt::format("{}{}", ns.prefix, n);
        }
        first.emplace_back(fmt::format("xmlns:{}", prefix), std::string(ns.uri));
      }
      taken.push_back(prefix);
    }
    return sidecar_attributes(about, first, second, facts_, line_break, prefixes_);
  }

  // A further description's start tag with only the program's attributes cut out, each with the
  // white space before it; every other byte stays.
  std::string sibling_start_tag(std::size_t index) const {
    const Bindings bindings = bindings_at(index);
    const std::string_view tag = start_tag_text(index);
    std::string out;
    std::size_t at = 0;
    for (const RawAttribute& a : xmp::raw_attributes(tag)) {
      if (!is_own_property(expand(a.name, bindings, true))) continue;
      out += slice(tag, at, a.begin);
      at = a.end;
    }
    out += tag.substr(at);
    return out;
  }

  // The content of a description, its direct children handled by name and everything between
  // them copied.
  Result<std::string> children(std::size_t parent_index) {
    const XmlElement& parent = elements_[parent_index];
    std::string out;
    std::size_t at = parent.start_tag_end;
    for (std::size_t i = parent_index + 1; i < elements_.size() && elements_[i].begin < parent.end_tag_begin; ++i) {
      const XmlElement& child = elements_[i];
      if (child.parent != parent_index) continue;
      out += slice(text_, at, child.begin);
      at = child.end;
      const std::string_view own_text = slice(text_, child.begin, child.end);
      const ExpandedName name = element_name(i);
      if (is_own_property(name)) continue;
      const bool subject = is(name, kDc, kSubject);
      if (subject || is(name, kLr, kHierarchicalSubject)) {
        auto items = xmp::xml_list_items(own_text);
        if (!items) return fail(AppError::msg(fmt::format("This sidecar isn't valid XMP: {}", items.error().text())));
        // Written back under the file's own name for the property.
        out += write_rdf_bag(child.name, subject ? merged_flat(*items) : merged_hierarchical(*items));
        continue;
      }
      out += own_text;
    }
    out += slice(text_, at, parent.end_tag_begin);
    return out;
  }

  // Foreign keywords first, in their order; then the photo's, which a keyword already there must
  // not repeat. The program's keywords of an earlier cull go.
  std::vector<std::string> merged_flat(const std::vector<std::string>& existing) const {
    std::vector<std::string> out;
    for (const std::string& item : existing) {
      if (is_cull_keyword(item) || std::find(flat_.begin(), flat_.end(), item) != flat_.end() ||
          std::find(earlier_flat_.begin(), earlier_flat_.end(), item) != earlier_flat_.end()) {
        continue;
      }
      out.push_back(item);
    }
    out.insert(out.end(), flat_.begin(), flat_.end());
    return out;
  }

  std::vector<std::string> merged_hierarchical(const std::vector<std::string>& existing) const {
    std::vector<std::string> out;
    for (const std::string& item : existing) {
      if (!is_cull_keyword(item)) out.push_back(item);
    }
    for (const std::string& keyword : hierarchical_) {
      if (std::find(out.begin(), out.end(), keyword) == out.end()) out.push_back(keyword);
    }
    return out;
  }

  std::string_view text_;
  const std::vector<XmlElement>& elements_;
  const SidecarFacts& facts_;
  std::vector<std::string> flat_;
  std::vector<std::string> hierarchical_;
  std::vector<std::string> earlier_flat_;
  SidecarPrefixes prefixes_;
  std::map<std::size_t, Bindings> bindings_;  // by element, as looked up
};

}  // namespace

std::string write_rdf_bag(std::string_view name, const std::vector<std::string>& items) {
  std::string out = fmt::format("<{}><rdf:Bag>", name);
  for (const std::string& item : items) {
    out += "<rdf:li>";
    out += xml_escape(item);
    out += "</rdf:li>";
  }
  out += fmt::format("</rdf:Bag></{}>", name);
  return out;
}

std::vector<std::string> cull_keywords(const SidecarFacts& facts) {
  std::vector<std::string> out;
  out.push_back(fmt::format("Vorn|Cull|{}", state_attributes(facts.state).keyword));
  if (facts.moment && !facts.moment->empty()) out.push_back("Vorn|Moment|" + *facts.moment);
  if (facts.people && *facts.people > 0) {
    out.push_back(fmt::format("Vorn|People|{}", *facts.people == 1 ? "Solo" : *facts.people == 2 ? "Couple" : "Group"));
  }
  for (const std::string& check : facts.checks) {
    if (!check.empty()) out.push_back("Vorn|Check|" + check);
  }
  if (facts.duplicate) out.push_back("Vorn|Cull|Duplicate");
  if (!facts.shoot.empty()) out.push_back("Vorn|Shoot|" + facts.shoot);
  return out;
}

std::vector<std::string> sidecar_keywords(const SidecarFacts& facts) {
  std::vector<std::string> out{"Vorn"};
  for (const std::string& keyword : cull_keywords(facts)) {
    std::string last = keyword.substr(keyword.rfind('|') + 1);
    if (std::find(out.begin(), out.end(), last) == out.end()) out.push_back(std::move(last));
  }
  return out;
}

std::string sidecar_attributes(std::string_view about, const std::vector<XmpAttribute>& first,
                               const std::vector<XmpAttribute>& second, const SidecarFacts& facts,
                               std::string_view line_break, const SidecarPrefixes& prefixes) {
  std::string out = "<rdf:Description rdf:about=\"" + kept_value(about) + "\"";
  for (const auto* list : {&first, &second}) {
    for (const auto& [name, value] : *list) append_attribute(out, line_break, name, kept_value(value));
  }
  const auto property = [&](const std::string& prefix, std::string_view local, std::string_view value) {
    append_attribute(out, line_break, fmt::format("{}:{}", prefix, local), value);
  };
  const StateAttributes state = state_attributes(facts.state);
  property(prefixes.xmp, "Rating", state.rating);
  if (!state.label.empty()) property(prefixes.xmp, "Label", state.label);
  property(prefixes.xmp_dm, "pick", state.pick);
  if (!state.good.empty()) property(prefixes.xmp_dm, "good", state.good);
  property(prefixes.vorn, "State", state.state);
  property(prefixes.vorn, "StackId", std::to_string(facts.stack_id));
  property(prefixes.vorn, "Score", facts.score ? fmt::format("{:.2f}", *facts.score) : "");
  property(prefixes.vorn, "Reason", xml_escape(facts.reason));
  if (facts.orientation) property(prefixes.tiff, "Orientation", std::to_string(*facts.orientation));
  out += '>';
  return out;
}

std::string new_sidecar_text(const SidecarFacts& facts) {
  std::vector<XmpAttribute> declarations;
  for (const Namespace& ns : kNamespaces) {
    declarations.emplace_back(fmt::format("xmlns:{}", ns.prefix), std::string(ns.uri));
  }
  std::string out =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tarnwick\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  ";
  out += sidecar_attributes("", declarations, {}, facts, "\n");
  out += "\n   ";
  out += write_rdf_bag("dc:subject", sidecar_keywords(facts));
  out += "\n   ";
  out += write_rdf_bag("lr:hierarchicalSubject", cull_keywords(facts));
  out +=
      "\n  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  return out;
}

Result<std::string> merge_sidecar(std::string_view existing, const SidecarFacts& facts) {
  const XmlOutline outline = xmp::read_xml_outline(existing);
  std::optional<std::size_t> description;
  for (std::size_t i = 0; i < outline.elements.size() && !description; ++i) {
    if (outline.elements[i].name == kDescription) description = i;
  }
  if (outline.error && !outline.ended_early) {
    return fail(AppError::msg(fmt::format("This sidecar isn't valid XMP: {}", *outline.error)));
  }
  if (!description) return fail(AppError::msg("This sidecar isn't XMP: it has no rdf:Description"));
  if (!outline.elements[*description].closed) {
    return fail(AppError::msg("This sidecar isn't valid XMP: rdf:Description is not closed"));
  }
  if (outline.error) {
    // Cut off after the description: what follows it can't be copied whole.
    return fail(AppError::msg(fmt::format("This sidecar isn't valid XMP: {}", *outline.error)));
  }
  return Merge(existing, outline, facts).run(*description);
}

}  // namespace tarnwick
