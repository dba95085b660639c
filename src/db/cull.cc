#include "db/cull.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "capture/file_kind.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "util/json.h"
#include "util/text.h"

namespace tarnwick::db {
namespace fs = std::filesystem;
namespace {

// ---- Numbers of the faces text ------------------------------------------------------------------

// Lays a finite value out from its shortest round-trip digits: plain decimals while kk (the
// leading digit's power of ten plus one) lies in (min_exp, max_exp], an exponent outside that
// range, and a whole number in plain form keeps ".0" so the text still reads as a float. Fixed
// ranges make the text a function of the value alone, so equal measurements store equal text.
template <class F>
std::string shortest_number(F value, int min_exp, int max_exp) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Scientific form: [-]d[.ddd]e(+|-)xx with the fewest digits that read back to `value`.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  if (kk >= length && kk <= max_exp) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_exp) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string number64(double v) { return shortest_number(v, -5, 16); }
std::string number32(float v) { return shortest_number(v, -6, 13); }

// A stored number of any JSON spelling (integer or float). Non-finite values cannot come from a
// well-formed text, so one here (1e999) makes the list unreadable like any other bad number.
std::optional<double> face_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<float> face_number32(const Json& v) {
  auto d = face_number(v);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

std::optional<std::array<double, 4>> face_box(const Json& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  std::array<double, 4> box{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = face_number(v[i]);
    if (!n) return std::nullopt;
    box[i] = *n;
  }
  return box;
}

std::optional<FaceSignal> face_from_object(const Json& v) {
  // The parser has already refused a key given twice, so finding each key once is enough.
  static constexpr const char* kKeys[] = {"box", "area", "blink", "smile", "sharp"};
  for (const char* key : kKeys)
    if (!v.contains(key)) return std::nullopt;
  auto box = face_box(v["box"]);
  auto area = face_number(v["area"]);
  auto blink = face_number32(v["blink"]);
  auto smile = face_number32(v["smile"]);
  auto sharp = face_number(v["sharp"]);
  if (!box || !area || !blink || !smile || !sharp) return std::nullopt;
  return FaceSignal{*box, *area, *blink, *smile, *sharp};
}

std::optional<FaceSignal> face_from_array(const Json& v) {
  if (v.size() != 5) return std::nullopt;
  auto box = face_box(v[0]);
  auto area = face_number(v[1]);
  auto blink = face_number32(v[2]);
  auto smile = face_number32(v[3]);
  auto sharp = face_number(v[4]);
  if (!box || !area || !blink || !smile || !sharp) return std::nullopt;
  return FaceSignal{*box, *area, *blink, *smile, *sharp};
}

// ---- Verdict columns --------------------------------------------------------------------------

// Anything but a JSON array of strings reads as no issues: the list is advice shown to the
// user, never a reason to fail reading the job.
std::vector<std::string> issues_from_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> issues;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    issues.push_back(item.get<std::string>());
  }
  return issues;
}

std::string issues_to_text(const std::vector<std::string>& issues) {
  // The judge's words come from a model: text that is not valid UTF-8 is replaced rather than
  // thrown on, so one odd reply cannot end a worker thread.
  return to_json_text(Json(issues));
}

struct VerdictColumns {
  std::string moment;
  std::optional<std::int64_t> people;
  std::int64_t keep = 0;
  std::string issues;
  std::optional<std::string> why;
  std::string status;
};

VerdictColumns verdict_from_reply(const Reply& reply) {
  return {reply.moment, reply.people, reply.keep, issues_to_text(reply.issues), reply.why, "done"};
}

VerdictColumns failed_verdict() { return {"other", std::nullopt, 1, "[]", std::nullopt, "failed"}; }

// ---- Row readers ------------------------------------------------------------------------------

// Columns in the order the reader takes them: embedding and faces first, then the remaining
// signals, the verdict, and the file's own columns.
// The first two columns are the measurements that CullRowRead::WithoutMeasurements leaves out.
constexpr std::string_view kCullRowMeasurements = "s.embedding, s.faces, ";
constexpr std::string_view kCullRowColumns =
    "s.captured_at, s.sharp, s.peak, s.face_sharp, s.model, s.camera, s.width, s.height, "
    "s.lens, s.focal_mm, s.f_number, s.exposure, s.iso, "
    "f.judge_moment, f.judge_people, f.judge_keep, f.judge_issues, f.judge_why, f.judge_model, f.judge_status, "
    "f.id, f.rel_path, f.cull_status, f.cull_override, f.dest_rel, f.kind, f.cull_place, f.rotate, "
    "s.faces IS NOT NULL";

Result<CullRow> read_cull_row(const Statement& row) {
  RowReader r(row);
  auto blob = r.next<std::optional<std::vector<std::uint8_t>>>();
  auto faces_text = r.next<std::optional<std::string>>();
  auto captured_at = r.next<std::optional<std::int64_t>>();
  if (auto ok = r.status(); !ok) return fail(ok.error());

  CullRow out;
  if (captured_at) {
    CullSignals s;
    s.captured_at = *captured_at;
    s.sharp = r.next<std::optional<double>>().value_or(0);
    s.peak = r.next<std::optional<double>>().value_or(0);
    s.face_sharp = r.next<std::optional<double>>();
    if (blob) s.embedding = embedding_from_blob(*blob);
    s.model = r.next<std::optional<std::string>>();
    if (faces_text) s.faces = faces_from_json(*faces_text);
    s.camera = r.next<std::optional<std::string>>();
    s.width = r.next<std::optional<std::uint32_t>>();
    s.height = r.next<std::optional<std::uint32_t>>();
    s.lens = r.next<std::optional<std::string>>();
    s.focal_mm = r.next<std::optional<double>>();
    s.f_number = r.next<std::optional<double>>();
    s.exposure = r.next<std::optional<std::string>>();
    s.iso = r.next<std::optional<std::uint32_t>>();
    out.signals = std::move(s);
  } else {
    r.skip(12);
  }

  auto moment = r.next<std::optional<std::string>>();
  auto people = r.next<std::optional<std::int64_t>>();
  auto keep = r.next<std::optional<std::int64_t>>();
  auto issues = r.next<std::optional<std::string>>();
  auto why = r.next<std::optional<std::string>>();
  auto model = r.next<std::optional<std::string>>();
  auto status = r.next<std::optional<std::string>>();
  if (auto ok = r.status(); !ok) return fail(ok.error());
  if (moment && model) {
    JudgeVerdict v;
    v.moment = std::move(*moment);
    v.model = std::move(*model);
    v.people = people;
    v.keep = static_cast<std::uint8_t>(std::clamp<std::int64_t>(keep.value_or(0), 0, 10));
    v.issues = issues_from_text(issues);
    v.why = std::move(why);
    v.status = status.value_or("failed");
    out.judge = std::move(v);
  }

  out.id = r.next<std::int64_t>();
  out.rel_path = r.next<std::string>();
  out.cull_status = r.next<std::string>();
  out.cull_override = r.next<std::optional<std::string>>();
  out.dest_rel = r.next<std::optional<std::string>>();
  auto kind = r.next<std::string>();
  out.cull_place = r.next<std::optional<std::string>>();
  out.rotate = r.next<std::uint8_t>();
  out.faces_checked = r.next<bool>();
  if (auto ok = r.status(); !ok) return fail(ok.error());
  out.kind = file_kind_from_str(kind);
  return out;
}

// Files that still owe the cull a result: waiting for the model, or done without faces measured
// (no signals row, or one saved without faces).
constexpr std::string_view kBacklogCondition =
    "(f.cull_status = 'waiting_model' OR (f.cull_status = 'done' AND s.faces IS NULL))";

}  // namespace

// ---- Faces and embedding ----------------------------------------------------------------------

std::string faces_to_json(const std::vector<FaceSignal>& faces) {
  std::string out = "[";
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const auto& f = faces[i];
    if (i > 0) out += ',';
    out += fmt::format(R"({{"box":[{},{},{},{}],"area":{},"blink":{},"smile":{},"sharp":{}}})", number64(f.box[0]),
                       number64(f.box[1]), number64(f.box[2]), number64(f.box[3]), number64(f.area),
                       number32(f.blink), number32(f.smile), number64(f.sharp));
  }
  out += ']';
  return out;
}

std::optional<std::vector<FaceSignal>> faces_from_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<FaceSignal> faces;
  faces.reserve(parsed->size());
  for (const auto& item : *parsed) {
    std::optional<FaceSignal> face;
    if (item.is_object()) {
      face = face_from_object(item);
    } else if (item.is_array()) {
      face = face_from_array(item);
    }
    if (!face) return std::nullopt;
    faces.push_back(*face);
  }
  return faces;
}

std::vector<std::uint8_t> embedding_to_blob(const std::vector<float>& embedding) {
  static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
  std::vector<std::uint8_t> blob;
  blob.reserve(embedding.size() * 4);
  for (float v : embedding) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return blob;
}

std::vector<float> embedding_from_blob(const std::vector<std::uint8_t>& blob) {
  std::vector<float> embedding;
  // The blob is little-endian floats: on such a processor it is the vector's own bytes, and a
  // read of a whole job's embeddings copies them instead of assembling each float.
  if constexpr (std::endian::native == std::endian::little) {
    embedding.resize(blob.size() / 4);
    if (!embedding.empty()) std::memcpy(embedding.data(), blob.data(), embedding.size() * sizeof(float));
    return embedding;
  }
  embedding.reserve(blob.size() / 4);
  for (std::size_t at = 0; at + 4 <= blob.size(); at += 4) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(blob[at + static_cast<std::size_t>(i)]) << (8 * i);
    embedding.push_back(std::bit_cast<float>(bits));
  }
  return embedding;
}

// ---- Store operations -------------------------------------------------------------------------

namespace {

// The culled files of the job that `only` lets through (the SQL condition and what it binds as
// ?2), by id.
template <class... Only>
Result<std::vector<CullRow>> cull_rows_where(Store& store, std::string_view job_id, CullRowRead read,
                                             std::string_view only_sql, const Only&... only) {
  const std::string sql = fmt::format(
      "SELECT {}{} FROM files f LEFT JOIN cull_signals s ON s.job_id = f.job_id AND s.file_id = f.id "
      "WHERE f.job_id = ?1 AND f.cull_status != 'n/a'{} ORDER BY f.id",
      read == CullRowRead::Whole ? kCullRowMeasurements : std::string_view("NULL, NULL, "), kCullRowColumns, only_sql);
  return store.read([&](Connection& c) -> Result<std::vector<CullRow>> {
    std::vector<CullRow> rows;
    auto r = c.each_row(
        sql,
        [&](const Statement& row) -> Result<void> {
          auto read = read_cull_row(row);
          if (!read) return fail(read.error());
          rows.push_back(std::move(*read));
          return {};
        },
        job_id, only...);
    if (!r) return fail(r.error());
    return rows;
  });
}

}  // namespace

Result<std::vector<CullRow>> list_cull_rows(Store& store, std::string_view job_id, CullRowRead read) {
  return cull_rows_where(store, job_id, read, "");
}

Result<std::vector<CullRow>> list_cull_rows_of(Store& store, std::string_view job_id,
                                               std::span<const std::int64_t> file_ids, CullRowRead read) {
  if (file_ids.empty()) return std::vector<CullRow>{};
  return cull_rows_where(store, job_id, read, " AND f.id IN (SELECT value FROM json_each(?2))", id_array(file_ids));
}

Result<void> save_cull_signals(Store& store, std::string_view job_id, std::int64_t file_id, const CullSignals& signals) {
  std::optional<std::vector<std::uint8_t>> blob;
  if (signals.embedding) blob = embedding_to_blob(*signals.embedding);
  std::optional<std::string> faces;
  if (signals.faces) faces = faces_to_json(*signals.faces);
  const std::string updated_at = now_rfc3339();
  return store.with_conn([&](Connection& c) {
    return c.run(
        "INSERT INTO cull_signals (job_id, file_id, captured_at, sharp, peak, face_sharp, embedding, model, faces, "
        "camera, width, height, lens, focal_mm, f_number, exposure, iso, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
        "ON CONFLICT(job_id, file_id) DO UPDATE SET captured_at = excluded.captured_at, sharp = excluded.sharp, "
        "peak = excluded.peak, face_sharp = excluded.face_sharp, embedding = excluded.embedding, "
        "model = excluded.model, faces = excluded.faces, camera = excluded.camera, width = excluded.width, "
        "height = excluded.height, lens = excluded.lens, focal_mm = excluded.focal_mm, "
        "f_number = excluded.f_number, exposure = excluded.exposure, iso = excluded.iso, "
        "updated_at = excluded.updated_at",
        job_id, file_id, signals.captured_at, signals.sharp, signals.peak, signals.face_sharp, blob, signals.model,
        faces, signals.camera, signals.width, signals.height, signals.lens, signals.focal_mm, signals.f_number,
        signals.exposure, signals.iso, updated_at);
  });
}

namespace {

// A photo's place in a RAW+JPEG pair: its pair key and its kind word, "raw" or "jpeg".
struct PairHalf {
  std::string key;
  std::string kind;
};

// None for a file of any other kind, and for a file that is not the job's.
Result<std::optional<PairHalf>> pair_half(Connection& c, std::string_view job_id, std::int64_t file_id) {
  std::optional<std::string> rel_path;
  std::optional<std::string> kind;
  auto mine = c.each_row(
      "SELECT rel_path, kind FROM files WHERE job_id = ?1 AND id = ?2",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        rel_path = r.next<std::string>();
        kind = r.next<std::optional<std::string>>();
        return r.status();
      },
      job_id, file_id);
  if (!mine) return fail(mine.error());
  if (!rel_path || !kind || (*kind != "raw" && *kind != "jpeg")) return std::optional<PairHalf>();
  return std::optional<PairHalf>(PairHalf{pair_key(*rel_path), *kind});
}

// The other halves of the photo's pair in the job (files of the other kind with its key) whose
// cull status and error `condition` lets through, by id.
Result<std::vector<std::int64_t>> other_halves(Connection& c, std::string_view job_id, std::int64_t file_id,
                                               const PairHalf& half, std::string_view condition) {
  std::vector<std::int64_t> ids;
  auto others = c.each_row(
      fmt::format("SELECT id, rel_path FROM files WHERE job_id = ?1 AND id <> ?2 AND kind = ?3 AND ({}) ORDER BY id",
                  condition),
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        const auto id = r.next<std::int64_t>();
        const auto path = r.next<std::string>();
        if (pair_key(path) == half.key) ids.push_back(id);
        return r.status();
      },
      job_id, file_id, half.kind == "raw" ? "jpeg" : "raw");
  if (!others) return fail(others.error());
  return ids;
}

}  // namespace

Result<std::vector<std::int64_t>> set_cull_status(Store& store, std::string_view job_id, std::int64_t file_id,
                                                  std::string_view status, const std::optional<std::string>& error) {
  std::vector<std::int64_t> taking_over;
  // One transaction: two halves of a pair failing at once must not both see the other standing
  // and both stand aside, leaving the pair with no result at all.
  auto updated = store.transaction([&](Connection& c) -> Result<void> {
    taking_over.clear();
    std::string_view stored = status;
    if (status == "failed") {
      auto half = pair_half(c, job_id, file_id);
      if (!half) return fail(half.error());
      if (*half) {
        // A RAW speaks for its pair while its JPEG stands aside ("n/a" without an error, as the
        // job was stored). The RAW failed: the JPEG is the pair's chance of a score now.
        if ((*half)->kind == "raw") {
          auto aside = other_halves(c, job_id, file_id, **half, "cull_status = 'n/a' AND cull_error IS NULL");
          if (!aside) return fail(aside.error());
          for (const std::int64_t id : *aside) {
            auto back = c.run("UPDATE files SET cull_status = 'pending' WHERE job_id = ?1 AND id = ?2", job_id, id);
            if (!back) return back;
          }
          taking_over = std::move(*aside);
        }
        // A pair is culled and counted once, by the half that was scored: a half that could not be
        // read (a RAW without a usable preview) beside one that can stands aside, its reason kept,
        // rather than counting as a photo the cull couldn't score and an item to look at.
        auto standing = other_halves(c, job_id, file_id, **half, "cull_status NOT IN ('failed', 'n/a')");
        if (!standing) return fail(standing.error());
        if (!standing->empty()) stored = "n/a";
      }
    }
    return c.run("UPDATE files SET cull_status = ?3, cull_error = ?4 WHERE job_id = ?1 AND id = ?2", job_id, file_id,
                 stored, error);
  });
  if (!updated) return fail(updated.error());
  if (status != "done" && status != "failed") return taking_over;

  // The job times follow the file's status in separate statements: the file's own result is
  // never held back by a failure to stamp the job.
  const std::string now = cull_time_now();
  auto started = store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET cull_started_at = ?2 WHERE id = ?1 AND cull_started_at IS NULL", job_id, now);
  });
  if (!started) return fail(started.error());
  auto pending = any_cull_pending(store, job_id);
  if (!pending) return fail(pending.error());
  if (*pending) return taking_over;
  auto scored = mark_cull_time(store, job_id, "cull_scored_at");
  if (!scored) return fail(scored.error());
  return taking_over;
}

Result<FaceCounts> face_counts(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) -> Result<FaceCounts> {
    FaceCounts counts;
    auto r = c.one_row(
        "SELECT face_count, eyes_closed_count, eyes_closed_main FROM files WHERE job_id = ?1 AND id = ?2",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          counts.face_count = r.next<std::optional<std::uint32_t>>();
          auto closed = r.next<std::optional<std::uint32_t>>();
          auto main = r.next<std::optional<bool>>();
          if (auto ok = r.status(); !ok) return ok;
          if (closed && main) counts.eyes = EyesClosed{*closed, *main};
          return {};
        },
        job_id, file_id);
    if (!r) return fail(r.error());
    return counts;
  });
}

Result<void> set_face_counts(Store& store, std::string_view job_id, std::int64_t file_id, const FaceCounts& counts) {
  std::optional<std::uint32_t> closed;
  std::optional<bool> main;
  if (counts.eyes) {
    closed = counts.eyes->count;
    main = counts.eyes->main;
  }
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE files SET face_count = ?3, eyes_closed_count = ?4, eyes_closed_main = ?5 "
        "WHERE job_id = ?1 AND id = ?2",
        job_id, file_id, counts.face_count, closed, main);
  });
}

Result<void> set_cull_place(Store& store, std::string_view job_id, std::int64_t file_id,
                            const std::optional<std::string>& place) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE files SET cull_place = ?3 WHERE job_id = ?1 AND id = ?2", job_id, file_id, place);
  });
}

Result<void> set_cull_places(Store& store, std::string_view job_id, const std::vector<CullPlace>& places) {
  if (places.empty()) return {};
  // One commit for the lot: a sort of 20,000 photos spent most of its time on one commit each.
  return store.transaction([&](Connection& c) -> Result<void> {
    auto stmt = c.prepare("UPDATE files SET cull_place = ?3 WHERE job_id = ?1 AND id = ?2");
    if (!stmt) return fail(stmt.error());
    for (const CullPlace& p : places) {
      if (auto r = stmt->reset(); !r) return r;
      if (auto r = stmt->bind(job_id, p.file_id, p.place); !r) return r;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

Result<void> record_sort_problems(Store& store, std::string_view job_id, const std::vector<SortProblem>& problems) {
  return store.transaction([&](Connection& c) -> Result<void> {
    auto cleared =
        c.run("UPDATE files SET sort_problem = NULL WHERE job_id = ?1 AND sort_problem IS NOT NULL", job_id);
    if (!cleared) return cleared;
    for (const SortProblem& p : problems) {
      auto set = c.run("UPDATE files SET sort_problem = ?3 WHERE job_id = ?1 AND id = ?2", job_id, p.file_id, p.text);
      if (!set) return set;
    }
    return {};
  });
}

Result<void> record_sort_problems_of(Store& store, std::string_view job_id, const std::vector<std::int64_t>& files,
                                     const std::vector<SortProblem>& problems) {
  return store.transaction([&](Connection& c) -> Result<void> {
    for (const std::int64_t id : files) {
      auto cleared = c.run("UPDATE files SET sort_problem = NULL WHERE job_id = ?1 AND id = ?2", job_id, id);
      if (!cleared) return cleared;
    }
    for (const SortProblem& p : problems) {
      auto set = c.run("UPDATE files SET sort_problem = ?3 WHERE job_id = ?1 AND id = ?2", job_id, p.file_id, p.text);
      if (!set) return set;
    }
    return {};
  });
}

Result<std::optional<std::string>> cull_override(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.read([&](Connection& c) -> Result<std::optional<std::string>> {
    std::optional<std::string> word;
    auto r = c.each_row("SELECT cull_override FROM files WHERE job_id = ?1 AND id = ?2",
                        [&](const Statement& row) -> Result<void> {
                          RowReader reader(row);
                          word = reader.next<std::optional<std::string>>();
                          return reader.status();
                        },
                        job_id, file_id);
    if (!r) return fail(r.error());
    return word;
  });
}

Result<std::uint8_t> file_rotate(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) {
    return c.scalar<std::uint8_t>("SELECT rotate FROM files WHERE job_id = ?1 AND id = ?2", job_id, file_id);
  });
}

Result<void> set_rotate_straighten(Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate,
                                   float straighten) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE files SET rotate = ?3, straighten = ?4 WHERE job_id = ?1 AND id = ?2", job_id, file_id,
                 static_cast<std::int64_t>(rotate), static_cast<double>(straighten));
  });
}

Result<std::vector<ReviewItem>> list_review_files(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<ReviewItem>> {
    std::vector<ReviewItem> items;
    auto r = c.each_row(
        "SELECT id, rel_path, preview_path, upload_status, rotate, straighten FROM files "
        "WHERE job_id = ?1 AND preview_status = 'done' "
        "AND upload_status IN ('review', 'pending', 'done', 'failed') ORDER BY id",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          ReviewItem item;
          item.file_id = r.next<std::int64_t>();
          item.name = r.next<std::string>();
          item.preview_path = r.next<std::optional<std::string>>();
          auto upload_status = r.next<std::string>();
          item.rotate = r.next<std::uint8_t>();
          item.straighten = static_cast<float>(r.next<double>());
          if (auto ok = r.status(); !ok) return ok;
          item.approved = upload_status != "review";
          items.push_back(std::move(item));
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return items;
  });
}

// ---- Judge verdicts ------------------------------------------------------------------------------

Result<bool> store_judge_verdict(Store& store, std::string_view job_id, std::int64_t file_id,
                                 const JudgeResult& reply) {
  const VerdictColumns v = reply ? verdict_from_reply(*reply) : failed_verdict();
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run(
        "UPDATE files SET judge_moment = ?3, judge_people = ?4, judge_keep = ?5, judge_issues = ?6, "
        "judge_why = ?7, judge_model = ?8, judge_status = ?9 WHERE job_id = ?1 AND id = ?2",
        job_id, file_id, v.moment, v.people, v.keep, v.issues, v.why, kJudgeModelId, v.status);
    if (!r) return fail(r.error());
    return c.changes() > 0;
  });
}

// ---- The re-cull backlog ------------------------------------------------------------------------

Result<std::vector<std::string>> cull_backlog_job_ids(Store& store) {
  const std::string sql = fmt::format(
      "SELECT DISTINCT f.job_id FROM files f "
      "LEFT JOIN cull_signals s ON s.job_id = f.job_id AND s.file_id = f.id WHERE {}",
      kBacklogCondition);
  return store.with_conn([&](Connection& c) { return c.column<std::string>(sql); });
}

Result<std::vector<FileRow>> cull_backlog_files(Store& store, std::string_view job_id) {
  const std::string sql = fmt::format(
      "SELECT {} FROM files f LEFT JOIN cull_signals s ON s.job_id = f.job_id AND s.file_id = f.id "
      "WHERE f.job_id = ?1 AND {} ORDER BY f.id",
      kFileRowColumns, kBacklogCondition);
  return store.with_conn([&](Connection& c) -> Result<std::vector<FileRow>> {
    std::vector<FileRow> rows;
    auto r = c.each_row(
        sql,
        [&](const Statement& row) -> Result<void> {
          auto file = read_file_row(row);
          if (!file) return fail(file.error());
          rows.push_back(std::move(*file));
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return rows;
  });
}

}  // namespace tarnwick::db
