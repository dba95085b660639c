/*
 * Checks the path from photo to unit-length embedding: crop geometry, resampling into a 3 x 224 x
 * 224 tensor, the model run, the normalising of token 0, and the loading of the model file.
 * Expected tensors come from a slow second computation kept here, and results must equal it bit
 * for bit, so the order of its float operations matters. Small ONNX models act as the cull model,
 * and one hands its input back so that a test can see what the runtime received. The loading tests
 * start from a fixture whose registry, file and catalogue entry can be made to disagree.
 */
#include "cull/embedding.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "media/resample.h"
#include "models/registry.h"
#include "onnx/runtime.h"
#include "testing/temp_dir.h"

namespace tarnwick::cull {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kLibrary = TARNWICK_ORT_LIBRARY;
const fs::path kModels = TARNWICK_TEST_MODELS;

// The same seed gives the same picture on every run, so a failing case can be repeated.
Image noise(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint32_t seed) {
  Image img{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels)};
  std::uint32_t s = seed;
  for (auto& p : img.pixels) {
    s = s * 1664525u + 1013904223u;
    // The top byte is used because the low bits repeat quickly: the lowest one merely alternates
    // here. Seed 1 gives the state 1015568748 first, so the first byte is 60.
    p = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

// The preprocessing written out plainly, one output pixel at a time from the whole-picture
// formula: Catmull-Rom weights per axis, the vertical sums first, then the horizontal sum of
// them, rounded to bytes, then normalised.
float kernel(float x) {
  // The weight is 1 at 0, and 0 at 1 and from 2 on. Between 1 and 2 it is negative, -0.0625 at
  // 1.5, so resampled sums can leave the byte range.
  const float a = std::fabs(x);
  if (a < 1.0f) return (9.0f * (a * a * a) - 15.0f * (a * a) + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * (a * a * a) + 15.0f * (a * a) - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

// w[k] is the weight of source index first + k.
struct Weights {
  std::int64_t first;
  std::vector<float> w;
};

// Neither length may be 0, as target divides and source - 1 would wrap. Going from 512 to 256,
// pixel 0 has ratio 2 and position 1, so the window -3 to 5 is cut to source pixels 0 to 4,
// weighted by the kernel at -0.25, 0.25, 0.75, 1.25 and 1.75.
Weights weights_for(std::uint32_t source, std::uint32_t target, std::uint32_t o) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  // Shrinking stretches the kernel by the ratio so that it covers the source pixels between
  // samples; enlarging leaves it two source pixels wide on each side.
  const float scale = std::max(1.0f, ratio);
  const float position = (static_cast<float>(o) + 0.5f) * ratio;
  std::int64_t lo = static_cast<std::int64_t>(std::floor(position - 2.0f * scale));
  std::int64_t hi = static_cast<std::int64_t>(std::ceil(position + 2.0f * scale));
  lo = std::clamp<std::int64_t>(lo, 0, source - 1);
  // hi is exclusive and stays above lo, so an axis of one pixel still gets one weight.
  hi = std::clamp<std::int64_t>(hi, lo + 1, source);
  Weights out{lo, {}};
  float sum = 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) {
    // Pixel i has its centre at i + 0.5, hence the half taken off position.
    out.w.push_back(kernel((static_cast<float>(i) - (position - 0.5f)) / scale));
    sum += out.w.back();
  }
  // The window may be cut at the border, so the weights are scaled to add up to 1 again; otherwise
  // edges would change in brightness.
  for (float& w : out.w) w /= sum;
  return out;
}

std::vector<float> reference_tensor(const Image& photo) {
  const Image rgb = photo.channels == 3 ? photo : to_rgb8(photo);
  const auto g = cull_input_geometry(rgb.width, rgb.height);
  const bool same = g.width == rgb.width && g.height == rgb.height;
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float sd[3] = {0.229f, 0.224f, 0.225f};
  std::vector<float> out(kCullInputValues);
  for (std::uint32_t y = 0; y < 224; ++y) {
    const Weights wy = weights_for(rgb.height, g.height, g.top + y);
    for (std::uint32_t x = 0; x < 224; ++x) {
      const Weights wx = weights_for(rgb.width, g.width, g.left + x);
      for (int c = 0; c < 3; ++c) {
        std::uint8_t byte;
        // With no resizing the bytes are copied. A 256 x 256 photo is cropped from (16, 16), so
        // output (0, 0) starts at byte (16 * 256 + 16) * 3 = 12336.
        if (same) {
          byte = rgb.pixels[(std::size_t{g.top + y} * rgb.width + g.left + x) * 3 + c];
        } else {
          // Float sums depend on their order, so swapping the two loops could change the last bits
          // and, near a half, the rounded byte.
          float acc = 0.0f;
          for (std::size_t i = 0; i < wx.w.size(); ++i) {
            float column = 0.0f;
            for (std::size_t j = 0; j < wy.w.size(); ++j) {
              column += static_cast<float>(
                            rgb.pixels[((wy.first + j) * rgb.width + wx.first + i) * 3 + c]) * wy.w[j];
            }
            acc += column * wx.w[i];
          }
          // The clamp must come before the cast, since converting a float outside the byte's range
          // is undefined.
          byte = static_cast<std::uint8_t>(std::round(std::clamp(acc, 0.0f, 255.0f)));
        }
        // The tensor holds whole colour planes, not interleaved pixels: channel 1, row 2, column 3
        // is at 50176 + 448 + 3 = 50627.
        out[c * 224 * 224 + y * 224 + x] = (static_cast<float>(byte) / 255.0f - mean[c]) / sd[c];
      }
    }
  }
  return out;
}

TEST(CullInput, ShorterSideBecomes256AndTheCentreIsCropped) {
  struct Case {
    std::uint32_t w, h;
    CullInputGeometry g;
  };
  // The expected geometry reads width, height, left, top. The longer side is rounded to nearest
  // and the crop offset down: 1600 x 1067 gives 383.9, so 384, and 1600 x 900 gives 455 with left
  // (455 - 224) / 2 = 115.
  const Case cases[] = {
      {6000, 4000, {384, 256, 80, 16}}, {1600, 1067, {384, 256, 80, 16}}, {4000, 6000, {256, 384, 16, 80}},
      {1600, 1200, {341, 256, 58, 16}}, {1600, 900, {455, 256, 115, 16}}, {256, 256, {256, 256, 16, 16}},
      {224, 100, {573, 256, 174, 16}},  {1, 1, {256, 256, 16, 16}},      {1000, 10, {25600, 256, 12688, 16}},
      {1600, 1, {409600, 256, 204688, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(cull_input_geometry(c.w, c.h), c.g) << c.w << " x " << c.h;
}

// The reshape model returns its input values unchanged, so its output shows the tensor after it
// has passed through the runtime.
TEST(CullInput, ReachesTheModelBitForBit) {
  auto runtime = onnx::start_onnx_runtime(kLibrary);
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto session = onnx::open_session(*runtime, kModels / "cull_reshape.onnx", 1);
  ASSERT_TRUE(session) << session.error().text;
  const std::int64_t shape[] = {1, 3, 224, 224};

  struct Case {
    std::uint32_t w, h;
    std::uint8_t channels;
  };
  // Shrunk, enlarged, as it is, a strip, tall, and grey with alpha.
  const Case cases[] = {{640, 427, 3}, {100, 60, 3}, {256, 256, 3}, {1600, 1, 3}, {37, 300, 4}, {300, 250, 2}};
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " x " << int(c.channels));
    const Image photo = noise(c.w, c.h, c.channels, seed++);
    auto tensor = cull_input_tensor(photo);
    ASSERT_TRUE(tensor) << tensor.error().text();
    const auto expected = reference_tensor(photo);
    ASSERT_EQ(tensor->size(), expected.size());
    auto out = (*session)->run("pixel_values", shape, *tensor, "last_hidden_state");
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_EQ(out->values.size(), expected.size());
    // memcmp compares the bits themselves, so even 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(out->values.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
}

TEST(CullInput, PlanesAreRedGreenBlueNormalisedRowByRow) {
  // A 256 x 256 photo is cropped unchanged from (16, 16): every value can be told from its
  // source pixel.
  Image photo = noise(256, 256, 3, 99);
  auto tensor = cull_input_tensor(photo);
  ASSERT_TRUE(tensor);
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float sd[3] = {0.229f, 0.224f, 0.225f};
  for (std::uint32_t y : {0u, 1u, 100u, 223u}) {
    for (std::uint32_t x : {0u, 7u, 223u}) {
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t byte = photo.pixels[((y + 16) * 256 + x + 16) * 3 + c];
        // Exact equality works because the expected value is computed with the same float steps in
        // the same order as in reference_tensor.
        EXPECT_EQ((*tensor)[c * 50176 + y * 224 + x], (byte / 255.0f - mean[c]) / sd[c]) << x << "," << y << "," << c;
      }
    }
  }
  // One flat colour stays that colour through any resampling.
  Image flat{900, 500, 3, {}};
  for (std::size_t i = 0; i < std::size_t{900} * 500; ++i) flat.pixels.insert(flat.pixels.end(), {200, 30, 120});
  auto flat_tensor = cull_input_tensor(flat);
  ASSERT_TRUE(flat_tensor);
  const std::uint8_t colour[3] = {200, 30, 120};
  for (int c = 0; c < 3; ++c) {
    const float want = (colour[c] / 255.0f - mean[c]) / sd[c];
    for (std::size_t i = 0; i < 50176; ++i) ASSERT_EQ((*flat_tensor)[c * 50176 + i], want) << c << " " << i;
  }
}

// The whole strip would take 409600 * 256 * 3 bytes, about 300 MiB, far above the 64 MiB allowed
// here. ru_maxrss is the process's peak and never falls, so the difference is what the call added
// to that peak.
TEST(CullInput, ALongStripCostsOnlyItsCrop) {
  // Resampled whole, a 1600 x 1 strip becomes 409,600 x 256 pixels; only the 224 x 224 crop
  // is made.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto tensor = cull_input_tensor(noise(1600, 1, 3, 5));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(tensor);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
}

TEST(CullInput, EmptyPhotoIsRefused) {
  for (const auto& photo : {Image{0, 10, 3, {}}, Image{10, 0, 3, {}}}) {
    auto tensor = cull_input_tensor(photo);
    ASSERT_FALSE(tensor);
    EXPECT_EQ(tensor.error().text(), "Empty image");
  }
  CullSession unloaded;  // never reached: the photo is refused before the model is
  auto embedded = embed_for_cull(unloaded, Image{0, 5, 3, {}});
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error().text(), "Empty image");
}

// 3 and 4 make a length of 5, hence 0.6 and 0.8.
TEST(CullEmbedding, NormalisesToUnitLengthOrRefusesAnEmptyOne) {
  std::vector<float> token(384, 0.0f);
  token[0] = 3.0f;
  token[1] = 4.0f;
  auto unit = normalize_cull_embedding(token);
  ASSERT_TRUE(unit);
  EXPECT_FLOAT_EQ((*unit)[0], 0.6f);
  EXPECT_FLOAT_EQ((*unit)[1], 0.8f);
  // 384 values of 1e-30 have a length near 2e-29, which is not zero but is refused all the same;
  // infinity and NaN have no finite length to divide by.
  for (float bad : {0.0f, 1e-30f, INFINITY, NAN}) {
    std::vector<float> t(384, bad);
    auto r = normalize_cull_embedding(t);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "The cull model returned an empty embedding");
  }
}

// A missing file gives an empty vector, and up to three trailing bytes are dropped. The values are
// taken in the machine's own byte order.
std::vector<float> read_floats(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// EXPECT is used because ASSERT cannot return from a function that has a result.
std::shared_ptr<CullSession> session_of(const std::string& model) {
  auto runtime = onnx::start_onnx_runtime(kLibrary);
  EXPECT_TRUE(runtime);
  auto session = onnx::open_session(*runtime, kModels / model, 1);
  EXPECT_TRUE(session) << session.error().text;
  auto shared = std::make_shared<CullSession>();
  shared->session = std::move(*session);
  return shared;
}

TEST(CullEmbedding, TokenZeroOfTheModelNormalised) {
  const Image photo = noise(640, 480, 3, 11);
  auto tensor = cull_input_tensor(photo);
  ASSERT_TRUE(tensor);
  // The tiny model's every token is the channel means times a fixed matrix plus a bias.
  const auto weights = read_floats(kModels / "cull_tiny.weights.f32");
  const auto bias = read_floats(kModels / "cull_tiny.bias.f32");
  ASSERT_EQ(weights.size(), 3u * 384);
  // The sums run in double so that adding 50176 floats loses little precision.
  double means[3] = {};
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < 50176; ++i) means[c] += (*tensor)[c * 50176 + i];
    means[c] /= 50176;
  }
  std::vector<double> want(384);
  double norm = 0;
  for (std::size_t k = 0; k < 384; ++k) {
    // The weights are stored channel after channel, 384 for each, so green starts at 384 and blue
    // at 768.
    want[k] = bias[k] + means[0] * weights[k] + means[1] * weights[384 + k] + means[2] * weights[768 + k];
    norm += want[k] * want[k];
  }
  // The temporary shared_ptr lives until the end of this statement, which keeps the session alive
  // during the call.
  auto embedded = embed_for_cull(*session_of("cull_tiny.onnx"), photo);
  ASSERT_TRUE(embedded) << embedded.error().text();
  ASSERT_EQ(embedded->size(), 384u);
  double length = 0;
  for (std::size_t k = 0; k < 384; ++k) {
    EXPECT_NEAR((*embedded)[k], want[k] / std::sqrt(norm), 1e-4) << k;
    length += double((*embedded)[k]) * (*embedded)[k];
  }
  EXPECT_NEAR(length, 1.0, 1e-5);

  // Through the reshape model token 0 is the first 384 input values.
  auto echoed = embed_for_cull(*session_of("cull_reshape.onnx"), photo);
  ASSERT_TRUE(echoed) << echoed.error().text();
  // These 384 values are row 0 of the red plane and the first 160 of row 1. They pass through the
  // model unchanged, so the comparison can be exact.
  auto first = normalize_cull_embedding(std::span<const float>(*tensor).first(384));
  EXPECT_EQ(*echoed, *first);
}

TEST(CullEmbedding, RefusesOutputsOfAnotherShapeOrNoLength) {
  const Image photo = noise(300, 300, 3, 3);
  const std::pair<const char*, const char*> cases[] = {
      {"cull_flat.onnx", "The cull model returned an unexpected shape"},       // [257, 384]
      {"cull_no_tokens.onnx", "The cull model returned an unexpected shape"},  // [1, 0, 384]
      {"cull_wide.onnx", "The cull model returned an unexpected shape"},       // [1, 257, 768]
      {"cull_zero.onnx", "The cull model returned an empty embedding"},
  };
  // The first three models fail on shape: a missing batch dimension, no token 0 to read, and a
  // wrong embedding width. The last has an accepted shape and fails only when its token is
  // normalised.
  for (const auto& [model, sentence] : cases) {
    auto r = embed_for_cull(*session_of(model), photo);
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().text(), sentence) << model;
  }
}

// A models folder holding the tiny model as the cull model's "model.onnx", and a cull state
// whose catalogue entry carries its real digest unless told otherwise.
struct CullModelFixture {
  // Declared first and so destroyed last: the folder outlasts the state that refers to it.
  TempDir dir;
  CullState state;
  fs::path model_file;

  // A given digest replaces the real one, which makes verification fail. With ready false the file
  // and its entry are still in place, so the model's state alone holds the loading back.
  explicit CullModelFixture(bool ready, std::optional<std::string> digest = std::nullopt) {
    state.onnx_runtime_library = kLibrary;
    state.models = models::new_models_state(dir / "models");
    const fs::path folder = models::model_folder(*state.models, models::kCullModelId);
    fs::create_directories(folder);
    model_file = folder / "model.onnx";
    fs::copy_file(kModels / "cull_tiny.onnx", model_file);
    state.cull_model.id = std::string(models::kCullModelId);
    // value_or computes its argument even when a digest was given, so the file must have been
    // copied before this line.
    state.cull_model.files = {{"model.onnx", digest.value_or(*models::sha256_file_hex(model_file)), {},
                               fs::file_size(model_file)}};
    if (ready) models::set_model_state(*state.models, models::kCullModelId, models::Ready{});
  }
};

// A model that is not ready is no error: the call succeeds with a null session, and so it does for
// a state without a registry.
TEST(CullEmbedder, NoSessionWhileTheModelIsNotReady) {
  CullModelFixture f(/*ready=*/false);
  auto r = cull_embedder(f.state);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(f.state.session, nullptr);

  CullState no_registry;
  auto none = cull_embedder(no_registry);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// Failed verification also returns null rather than an error. The model goes back to NotDownloaded
// and take_dirty reports true for it.
TEST(CullEmbedder, AFileThatFailsVerificationIsDeletedAndTheModelMarkedDamaged) {
  CullModelFixture f(/*ready=*/true, std::string(64, '0'));
  auto r = cull_embedder(f.state);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(f.state.session, nullptr);
  EXPECT_FALSE(fs::exists(f.model_file));
  EXPECT_EQ(models::model_state(*f.state.models, models::kCullModelId), models::ModelState(models::NotDownloaded{}));
  EXPECT_TRUE(models::take_dirty(*f.state.models, models::kCullModelId));
}

// With no entry there is nothing to verify against, so the file is left alone, unlike one that
// fails verification.
TEST(CullEmbedder, WithoutACatalogueEntryNothingIsLoaded) {
  CullModelFixture f(/*ready=*/true);
  f.state.cull_model = {};
  auto r = cull_embedder(f.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(fs::exists(f.model_file));
}

TEST(CullEmbedder, AVerifiedModelLoadsOnceAndIsSharedAfterwards) {
  CullModelFixture f(/*ready=*/true);
  auto first = cull_embedder(f.state);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(f.state.session, *first);
  // The file is not read again: the cached session answers even with the file gone.
  fs::remove(f.model_file);
  auto second = cull_embedder(f.state);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto embedded = embed_for_cull(**second, noise(500, 400, 3, 8));
  ASSERT_TRUE(embedded) << embedded.error().text();
  EXPECT_EQ(embedded->size(), 384u);
}

// The entry is rewritten to match the bad file's digest and size, so verification passes and the
// failure comes from opening the model. That is an error, not a null session.
TEST(CullEmbedder, AModelTheRuntimeCannotOpenIsReportedAndNotCached) {
  CullModelFixture f(/*ready=*/true);
  fs::remove(f.model_file);
  // The temporary stream closes at the end of this statement, so the digest and size below are
  // taken from the complete file.
  std::ofstream(f.model_file) << "not a model";
  f.state.cull_model.files[0].sha256 = *models::sha256_file_hex(f.model_file);
  f.state.cull_model.files[0].size = fs::file_size(f.model_file);
  auto r = cull_embedder(f.state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("The cull model couldn't load: ")) << r.error().text();
  EXPECT_GT(r.error().text().size(), std::string("The cull model couldn't load: ").size());
  EXPECT_EQ(f.state.session, nullptr);
}

}  // namespace
}  // namespace tarnwick::cull
