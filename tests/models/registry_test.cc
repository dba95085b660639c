/*
 * Checks the shared record of model states and the checks on model files, calling them directly
 * instead of through the keeper. The first group sets and reads states in a ModelsState, the
 * second runs size and digest checks over small files in a temporary folder. The last joins the
 * two: a check yields fingerprints, mark_model_verified stores them, and
 * model_files_still_verified later holds them against the disk. No state or folder passes from one
 * test to another, so their order is free.
 */
#include "models/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "models/sha256_vectors.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick::models {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kAbc;
using testing::kEmpty;

using testing::put_file;

// The third member stays empty because nothing here downloads. An empty `sha` makes a file whose
// digest is not known.
ModelFile file(std::string name, std::string_view sha, std::uint64_t size) {
  return ModelFile{std::move(name), std::string(sha), {}, size};
}

TEST(ModelRegistry, StartsWithBothModelsNotDownloaded) {
  auto models = new_models_state("/nowhere/models");
  // Both catalogue ids have a state from the start, whereas an id that was never recorded gives
  // nullopt.
  EXPECT_EQ(model_state(*models, kCullModelId), ModelState(NotDownloaded{}));
  EXPECT_EQ(model_state(*models, kJudgeModelId), ModelState(NotDownloaded{}));
  EXPECT_FALSE(model_is_ready(*models, kCullModelId));
  // The folder name is the whole id, with the part after the "@", so two ids that differ only
  // there get separate folders.
  EXPECT_EQ(model_folder(*models, kJudgeModelId), fs::path("/nowhere/models/gemma-4-e4b-it@a69f018d"));
}

TEST(ModelRegistry, StateJsonIsTaggedByState) {
  // The text is compared whole, so key order counts too: `state` comes before `message`, while a
  // default nlohmann::json sorts its keys and would print `message` first.
  EXPECT_EQ(model_state_json(NotDownloaded{}).dump(), R"({"state":"notDownloaded"})");
  EXPECT_EQ(model_state_json(Downloading{}).dump(), R"({"state":"downloading"})");
  EXPECT_EQ(model_state_json(Ready{}).dump(), R"({"state":"ready"})");
  EXPECT_EQ(model_state_json(Failed{"No way."}).dump(), R"({"state":"failed","message":"No way."})");
}

TEST(ModelRegistry, NeverRecordedIdIsNotReadyAndDamageRecordsIt) {
  auto models = new_models_state("/m");
  EXPECT_FALSE(model_is_ready(*models, "other@12345678"));
  // Still nullopt after the readiness question above: asking about an id does not record it.
  EXPECT_EQ(model_state(*models, "other@12345678"), std::nullopt);
  mark_model_damaged(*models, "other@12345678");
  EXPECT_EQ(model_state(*models, "other@12345678"), ModelState(NotDownloaded{}));
  // Taking the mark clears it, so one damage report is handed out once and the second call finds
  // nothing.
  EXPECT_TRUE(take_dirty(*models, "other@12345678"));
  EXPECT_FALSE(take_dirty(*models, "other@12345678"));
}

TEST(ModelRegistry, DamageOnReadyModelResetsItAndWakesEveryWaiter) {
  TempDir dir;
  auto models = new_models_state(dir.path());
  const ModelSpec spec{std::string(kCullModelId), {file("model.onnx", kAbc, 3)}, ""};
  put_file(model_folder(*models, spec.id) / "model.onnx", "abc");
  // The state and the fingerprints are stored by separate calls. The test sets both, so that it
  // can show one damage report dropping both.
  set_model_state(*models, spec.id, Ready{});
  mark_model_verified(*models, spec.id, file_fingerprints(model_folder(*models, spec.id), spec.files));
  ASSERT_TRUE(verified_fingerprints(*models, spec.id));

  // Read before the waiters start. The damage may be reported before either thread has begun to
  // wait; measured against this older generation it still counts as a change, where a generation
  // read inside the thread could already include it.
  const auto seen = models->changed.generation();
  auto waiter = [&] {
    return std::async(std::launch::async, [&] {
      // The 20 s bound keeps a lost wake-up from hanging the run.
      return wait_models_changed(*models, seen, {}, system_clock(), std::chrono::seconds(20));
    });
  };
  auto first = waiter();
  auto second = waiter();
  mark_model_damaged(*models, spec.id);
  EXPECT_NE(first.get(), seen);
  EXPECT_NE(second.get(), seen);

  EXPECT_EQ(model_state(*models, spec.id), ModelState(NotDownloaded{}));
  EXPECT_FALSE(model_is_ready(*models, spec.id));
  EXPECT_FALSE(verified_fingerprints(*models, spec.id));
  EXPECT_TRUE(take_dirty(*models, spec.id));
}

TEST(ModelRegistry, SetStateDoesNotSignal) {
  auto models = new_models_state("/m");
  const auto seen = models->changed.generation();
  set_model_state(*models, kCullModelId, Ready{});
  // Setting a state leaves the generation alone, so this call by itself wakes nobody waiting on
  // `changed`.
  EXPECT_EQ(models->changed.generation(), seen);
  EXPECT_TRUE(model_is_ready(*models, kCullModelId));
}

TEST(ModelFiles, PresentComparesExactSizes) {
  TempDir dir;
  put_file(dir / "a.bin", "abc");
  put_file(dir / "sub/b.bin", "");
  struct Case {
    const char* what;
    std::vector<ModelFile> files;
    bool present;
  };
  // Existence and size decide here, not the digest: the 3-byte a.bin fails when 4 or 2 bytes are
  // expected. An empty list counts as present because nothing in it is missing.
  const Case cases[] = {
      {"empty list", {}, true},
      {"exact sizes", {file("a.bin", kAbc, 3), file("sub/b.bin", kEmpty, 0)}, true},
      {"one byte more expected", {file("a.bin", kAbc, 4)}, false},
      {"one byte less expected", {file("a.bin", kAbc, 2)}, false},
      {"missing file", {file("a.bin", kAbc, 3), file("c.bin", kAbc, 3)}, false},
      {"a folder is not a file", {file("sub", kAbc, 0)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_files_present(dir.path(), c.files), c.present) << c.what;
}

TEST(ModelFiles, Sha256OfEmptyAndKnownFiles) {
  TempDir dir;
  put_file(dir / "empty", "");
  put_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "empty").value(), kEmpty);
  EXPECT_EQ(sha256_file_hex(dir / "abc").value(), kAbc);
  // More than one 8 KiB piece, not a whole number of them.
  put_file(dir / "big", std::string(20'000, 'x'));
  // 20'000 is 2 × 8192 + 3616, so the last piece is a short one; hashing a full buffer there would
  // take in bytes left from the piece before and change the digest.
  EXPECT_EQ(sha256_file_hex(dir / "big").value(), "42e8bc96b8eec8c4e5d503483ba0cb843ce95243c8ca8575ffc69cd25d12c61c");
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing file is an error and must not pass for an empty one, which has a valid digest of its
  // own.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(ModelFiles, VerifyDeletesOnlyFilesWhoseDigestDiffers) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> on_disk;  // name, bytes
    std::vector<ModelFile> files;
    bool answer;
    std::vector<std::string> kept, deleted;
  };
  // The same digest in capitals counts as a mismatch and costs the file, so digests in a ModelFile
  // must be lower case.
  std::string upper(kAbc);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"empty list", {}, {}, true, {}, {}},
      {"both match", {{"a", "abc"}, {"b", ""}}, {file("a", kAbc, 3), file("b", kEmpty, 0)}, true, {"a", "b"}, {}},
      {"first corrupt, second still checked",
       {{"a", "abd"}, {"b", ""}},
       {file("a", kAbc, 3), file("b", kEmpty, 0)},
       false,
       {"b"},
       {"a"}},
      {"both corrupt", {{"a", "abd"}, {"b", "x"}}, {file("a", kAbc, 3), file("b", kEmpty, 0)}, false, {}, {"a", "b"}},
      {"digest differing only in letter case", {{"a", "abc"}}, {file("a", upper, 3)}, false, {}, {"a"}},
      {"no digest known: kept", {{"a", "abc"}}, {file("a", "", 3)}, false, {"a"}, {}},
      {"missing file", {{"b", ""}}, {file("a", kAbc, 3), file("b", kEmpty, 0)}, false, {"b"}, {}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since a check deletes files and the names repeat.
    TempDir dir;
    for (const auto& [name, bytes] : c.on_disk) put_file(dir / name, bytes);
    EXPECT_EQ(verify_model_files(dir.path(), c.files), c.answer) << c.what;
    for (const auto& name : c.kept) EXPECT_TRUE(fs::exists(dir / name)) << c.what << ": " << name;
    for (const auto& name : c.deleted) EXPECT_FALSE(fs::exists(dir / name)) << c.what << ": " << name;
  }
}

TEST(ModelFiles, FileThatCannotBeReadIsKept) {
  // A file the checker may delete (its folder is writable) but not read: a read error says
  // nothing about the bytes, so the file stays and only the answer is false.
  TempDir dir;
  put_file(dir / "a", "abc");
  ::chmod(dir.path().c_str(), 0777);
  ::chmod((dir / "a").c_str(), 0);
  // Mode 0 does not keep root from reading, so the check has to run without privilege for the read
  // to fail. Both results come back in one string.
  const auto seen = testing::run_without_privilege([&] {
    const bool verified = verify_model_files(dir.path(), std::vector{file("a", kAbc, 3)});
    const auto check = check_model_file(dir.path(), file("a", kAbc, 3));
    return std::string(verified ? "verified" : "not verified") +
           (check == FileCheck::Unreadable ? " unreadable" : " other");
  });
  EXPECT_EQ(seen, "not verified unreadable");
  EXPECT_TRUE(fs::exists(dir / "a"));

  // A name that cannot be read as a file at all (an empty folder, which a delete would take).
  fs::create_directories(dir / "b");
  EXPECT_FALSE(verify_model_files(dir.path(), std::vector{file("b", kAbc, 3)}));
  EXPECT_TRUE(fs::is_directory(dir / "b"));
}

// A verification holds for the bytes it read: a file rewritten or replaced since, even at the
// same size and with its old modification time, is no longer the verified file.
TEST(ModelFingerprints, AFileReplacedOrRewrittenSinceItWasVerifiedIsNoLongerVerified) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // given the first file
    bool still_verified;
  };
  // Puts the old modification time back after the write. With size and time both unchanged, a case
  // passes only if the fingerprint holds something more than those two.
  auto same_time = [](const fs::path& path, const std::function<void()>& write) {
    const auto time = fs::last_write_time(path);
    write();
    fs::last_write_time(path, time);
  };
  // In the rewrite case std::ios::in keeps the ofstream from truncating, so "xyz" goes over the
  // three bytes of "abc" in the same file.
  const Case cases[] = {
      {"untouched, and read again", [](const fs::path& a) { (void)sha256_file_hex(a); }, true},
      {"rewritten in place with the same size and time",
       [&](const fs::path& a) { same_time(a, [&] { std::ofstream(a, std::ios::binary | std::ios::in) << "xyz"; }); },
       false},
      {"replaced by a rename with the same size and time",
       [&](const fs::path& a) {
         // Written beside `a`, so the rename stays within one file system and puts a different
         // file under the old name.
         const fs::path swap = a.parent_path() / "swap";
         put_file(swap, "xyz");
         fs::last_write_time(swap, fs::last_write_time(a));
         fs::rename(swap, a);
       },
       false},
      {"deleted", [](const fs::path& a) { fs::remove(a); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto models = new_models_state(dir.path());
    const ModelSpec spec{"m@00000000", {file("a", kAbc, 3), file("b", kEmpty, 0)}, ""};
    const auto folder = model_folder(*models, spec.id);
    put_file(folder / "a", "abc");
    put_file(folder / "b", "");
    auto prints = verify_model_files_bound(folder, spec.files);
    ASSERT_TRUE(prints);
    EXPECT_EQ(*prints, file_fingerprints(folder, spec.files)) << "the fingerprints are those of the files hashed";
    EXPECT_FALSE(model_files_still_verified(*models, spec)) << "nothing stored yet";
    // Checking alone stores nothing; from this call on the model counts as verified, for as long
    // as the files on disk still match these fingerprints.
    mark_model_verified(*models, spec.id, *prints);
    ASSERT_TRUE(model_files_still_verified(*models, spec));

    c.change(folder / "a");
    // Only `a` was touched, so one changed file is enough to end the verification of the whole
    // model.
    EXPECT_EQ(model_files_still_verified(*models, spec), c.still_verified);
  }
}

// A check that is stopped, or a file that is not the one it was asked about, verifies nothing.
TEST(ModelFingerprints, AStoppedCheckVerifiesNothingAndDeletesNothing) {
  TempDir dir;
  put_file(dir / "a", "abc");
  std::stop_source stop;
  // Stopped before the check begins, so the outcome does not depend on timing. The file is intact,
  // which leaves the stop as the only reason for the answer.
  stop.request_stop();
  FileFingerprint print;
  // A stop gives the same answer as a failed read, not the one for a wrong digest, and `print`
  // keeps its default value, so no half-made fingerprint can be stored.
  EXPECT_EQ(check_model_file(dir.path(), file("a", kAbc, 3), &print, stop.get_token()), FileCheck::Unreadable);
  EXPECT_EQ(print, FileFingerprint{});
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(verify_model_files_bound(dir.path(), std::vector{file("a", kAbc, 3)}, stop.get_token()));
}

}  // namespace
}  // namespace tarnwick::models
