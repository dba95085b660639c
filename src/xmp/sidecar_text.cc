#include "xmp/sidecar_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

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

constexpr std::string_view kDescription = "rdf:Description";
constexpr std::string_view kSubject = "dc:subject";
constexpr std::string_view kHierarchicalSubject = "lr:hierarchicalSubject";

// The properties this program writes: a merge drops them wherever they stand before writing
// its own, so a sidecar never states two ratings or two orientations.
bool is_own_property(std::string_view name) {
  return name == "xmp:Rating" || name == "xmp:Label" || name == "xmpDM:pick" || name == "xmpDM:good" ||
         name == "tiff:Orientation" || name.starts_with("vorn:");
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
    bool has_subject = false;
    bool has_hierarchical = false;
    for (std::size_t i = description_index + 1; i < elements_.size(); ++i) {
      const auto parent = elements_[i].parent;
      const bool direct = parent == description_index ||
                          (parent && std::find(siblings.begin(), siblings.end(), *parent) != siblings.end());
      if (!direct) continue;
      has_subject = has_subject || elements_[i].name == kSubject;
      has_hierarchical = has_hierarchical || elements_[i].name == kHierarchicalSubject;
    }

    std::string out(slice(text_, 0, description.begin));
    out += start_tag(description_index, line_break);
    auto content = children(description_index);
    if (!content) return fail(content.error());
    out += *content;
    if (!has_subject) {
      out += line_break;
      out += "   ";
      out += write_rdf_bag(kSubject, flat_);
    }
    if (!has_hierarchical) {
      out += line_break;
      out += "   ";
      out += write_rdf_bag(kHierarchicalSubject, hierarchical_);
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
      out += sibling_start_tag(sibling);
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
  // The first description's start tag, written anew from its sorted attributes.
  std::string start_tag(std::size_t description_index, std::string_view line_break) const {
    std::vector<std::string_view> declared;
    for (std::size_t i = 0; i <= description_index; ++i) {
      const XmlElement& e = elements_[i];
      for (const RawAttribute& a : xmp::raw_attributes(slice(text_, e.begin, e.start_tag_end))) {
        if (a.name.starts_with("xmlns:")) declared.push_back(a.name.substr(6));
      }
    }

    const XmlElement& description = elements_[description_index];
    std::string about;
    std::vector<XmpAttribute> first;
    std::vector<XmpAttribute> second;
    for (const RawAttribute& a : xmp::raw_attributes(slice(text_, description.begin, description.start_tag_end))) {
      if (a.name == "rdf:about") {
        about = a.value;
      } else if (a.name.starts_with("xmlns:")) {
        first.emplace_back(a.name, a.value);
      } else if (!is_own_property(a.name)) {
        second.emplace_back(a.name, a.value);
      }
    }
    for (const Namespace& ns : kNamespaces) {
      if (std::find(declared.begin(), declared.end(), ns.prefix) == declared.end()) {
        first.emplace_back(fmt::format("xmlns:{}", ns.prefix), std::string(ns.uri));
      }
    }
    return sidecar_attributes(about, first, second, facts_, line_break);
  }

  // A further description's start tag with only the program's attributes cut out, each with the
  // white space before it; every other byte stays.
  std::string sibling_start_tag(const XmlElement& sibling) const {
    const std::string_view tag = slice(text_, sibling.begin, sibling.start_tag_end);
    std::string out;
    std::size_t at = 0;
    for (const RawAttribute& a : xmp::raw_attributes(tag)) {
      if (!is_own_property(a.name)) continue;
      out += slice(tag, at, a.begin);
      at = a.end;
    }
    out += tag.substr(at);
    return out;
  }

  // The content of a description, its direct children handled by name and everything between
  // them copied.
  Result<std::string> children(std::size_t parent_index) const {
    const XmlElement& parent = elements_[parent_index];
    std::string out;
    std::size_t at = parent.start_tag_end;
    for (std::size_t i = parent_index + 1; i < elements_.size() && elements_[i].begin < parent.end_tag_begin; ++i) {
      const XmlElement& child = elements_[i];
      if (child.parent != parent_index) continue;
      out += slice(text_, at, child.begin);
      at = child.end;
      const std::string_view own_text = slice(text_, child.begin, child.end);
      if (is_own_property(child.name)) continue;
      if (child.name == kSubject || child.name == kHierarchicalSubject) {
        auto items = xmp::xml_list_items(own_text);
        if (!items) return fail(AppError::msg(fmt::format("This sidecar isn't valid XMP: {}", items.error().text())));
        out += child.name == kSubject ? write_rdf_bag(kSubject, merged_flat(*items))
                                      : write_rdf_bag(kHierarchicalSubject, merged_hierarchical(*items));
        continue;
      }
      out += own_text;
    }
    out += slice(text_, at, parent.end_tag_begin);
    return out;
  }

  // Foreign keywords first, in their order; then the photo's, which a keyword already there must
  // not repeat.
  std::vector<std::string> merged_flat(const std::vector<std::string>& existing) const {
    std::vector<std::string> out;
    for (const std::string& item : existing) {
      if (is_cull_keyword(item) || std::find(flat_.begin(), flat_.end(), item) != flat_.end()) continue;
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
                               std::string_view line_break) {
  std::string out = "<rdf:Description rdf:about=\"" + kept_value(about) + "\"";
  for (const auto* list : {&first, &second}) {
    for (const auto& [name, value] : *list) append_attribute(out, line_break, name, kept_value(value));
  }
  const StateAttributes state = state_attributes(facts.state);
  append_attribute(out, line_break, "xmp:Rating", state.rating);
  if (!state.label.empty()) append_attribute(out, line_break, "xmp:Label", state.label);
  append_attribute(out, line_break, "xmpDM:pick", state.pick);
  if (!state.good.empty()) append_attribute(out, line_break, "xmpDM:good", state.good);
  append_attribute(out, line_break, "vorn:State", state.state);
  append_attribute(out, line_break, "vorn:StackId", std::to_string(facts.stack_id));
  append_attribute(out, line_break, "vorn:Score", facts.score ? fmt::format("{:.2f}", *facts.score) : "");
  append_attribute(out, line_break, "vorn:Reason", xml_escape(facts.reason));
  if (facts.orientation) append_attribute(out, line_break, "tiff:Orientation", std::to_string(*facts.orientation));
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
  out += write_rdf_bag(kSubject, sidecar_keywords(facts));
  out += "\n   ";
  out += write_rdf_bag(kHierarchicalSubject, cull_keywords(facts));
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
