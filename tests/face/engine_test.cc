#include "face/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "app/setup.h"
#include "face/fixtures.h"
#include "media/image_fixtures.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"
#include "util/channel.h"

namespace tarnwick::face {
namespace {

TEST(FaceThreads, HalfTheProcessorsFromOneToFour) {
  const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {1, 1}, {2, 1}, {5, 2}, {8, 4}, {64, 4}};
  for (auto [processors, threads] : cases) EXPECT_EQ(face_thread_count(processors), threads) << processors;
}

TEST(FacePool, NeverRunsMoreJobsAtOnceThanItHasThreads) {
  FacePool pool(3, system_clock());
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int n = 0; n < 24; ++n) {
    pool.submit(Clock::kNever, [&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Each job holds its thread until three run together (or the last ones are left), so the
      // pool is seen full, and any fourth at once would show.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (running.load() < 3 && done.load() < 21 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++done;
    });
  }
  while (done.load() < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(most.load(), 3);
}

TEST(FacePool, AJobWhoseCallerStoppedWaitingIsDroppedUnrunAndReleasesItsSender) {
  FakeClock clock;
  FacePool pool(1, clock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  pool.submit(Clock::kNever, [&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();  // the only thread is busy

  auto [reply, answer] = make_channel<int>();
  std::atomic<bool> ran{false};
  pool.submit(clock.deadline_after(std::chrono::seconds(2)), [&ran, reply = std::move(reply)] {
    ran = true;
    reply.send(1);
  });
  clock.advance(std::chrono::seconds(2));
  release.set_value();
  // The channel closes without a message once the dropped job is gone.
  EXPECT_FALSE(answer.recv_for(std::chrono::seconds(10), system_clock(), {}));
  EXPECT_FALSE(ran);

  // One whose caller still waits is run.
  auto [reply2, answer2] = make_channel<int>();
  pool.submit(clock.deadline_after(std::chrono::seconds(2)), [reply2 = std::move(reply2)] { reply2.send(2); });
  EXPECT_EQ(answer2.recv_for(std::chrono::seconds(10), system_clock(), {}), 2);
}

TEST(FacePool, ExpiredJobsLeaveTheQueueWhenTheNextArrives) {
  FakeClock clock;
  FacePool pool(1, clock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  pool.submit(Clock::kNever, [&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  auto [reply, answer] = make_channel<int>();
  pool.submit(clock.deadline_after(std::chrono::seconds(1)), [reply = std::move(reply)] { reply.send(1); });
  clock.advance(std::chrono::seconds(1));
  pool.submit(Clock::kNever, [] {});
  // Cleared while the only thread is still busy: its photo and senders are not kept, so the
  // channel closes. A plain recv ends only on a message or the close; a timed one would also end
  // on its time-out and could not tell a kept job from a cleared one.
  std::stop_source rescue;
  auto closed = std::async(std::launch::async, [&answer, stop = rescue.get_token()] { return answer.recv(stop); });
  EXPECT_TRUE(tarnwick::testing::settles(closed, rescue)) << "the expired job still holds its reply sender";
  EXPECT_EQ(closed.get(), std::nullopt);
  // Released only now, after the look: the only thread must still be busy while the queue is cleared.
  release.set_value();
}

TEST(ModelSlots, AFailedLoadIsKeptAndNeverRetried) {
  std::atomic<int> loads{0};
  ModelLoader counting = [&](std::string_view name, std::span<const std::byte> bytes, std::span<const int> shape) {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return load_face_model(name, bytes, shape);
  };
  ModelSlot slot("Face", testing::garbage(), {1, 3, 640, 640}, counting);
  std::vector<std::future<std::string>> users;
  for (int n = 0; n < 4; ++n) {
    users.push_back(std::async(std::launch::async, [&] { return slot.get().error(); }));
  }
  for (auto& user : users) EXPECT_EQ(user.get(), "Face model failed to load: the data is not an ONNX model");
  EXPECT_EQ(slot.get().error(), "Face model failed to load: the data is not an ONNX model");
  EXPECT_EQ(loads.load(), 1);
}

TEST(ModelSlots, AModelOfAnotherShapeDoesNotLoad) {
  ModelSlot landmark("Landmark", test_face_model("face.onnx"), {1, 256, 256, 3});
  ASSERT_FALSE(landmark.get());
  EXPECT_EQ(landmark.get().error(),
            "Landmark model failed to load: its input has the shape [1, 3, 640, 640], not [1, 256, 256, 3]");
}

TEST(FaceEngine, AnswersEachKindOfRequest) {
  FaceEngine engine(testing::planted_models(), 2, system_clock());
  Image photo = testing::plain_photo();
  testing::plant(photo, 160, 160, 60, 60, true);
  testing::plant(photo, 400, 400, 50, 50, false);

  EXPECT_EQ(engine.count_within_limit(photo), 2u);

  auto [reply, analysis] = make_channel<FaceAnalysis>();
  analyse_faces_with(std::shared_ptr<FaceEngine>(&engine, [](FaceEngine*) {}))(FaceAnalysisRequest{std::move(reply), photo});
  auto full = analysis.recv_for(std::chrono::seconds(30), system_clock(), {});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->faces.size(), 2u);
  EXPECT_EQ(full->eyes, (EyesSummary{1, true}));

  auto [count_out, count_in] = make_channel<std::uint32_t>();
  auto [eyes_out, eyes_in] = make_channel<std::optional<EyesSummary>>();
  engine.summarise(FaceSummaryRequest{std::move(count_out), std::move(eyes_out), photo, true});
  EXPECT_EQ(count_in.recv_for(std::chrono::seconds(30), system_clock(), {}), 2u);
  EXPECT_EQ(eyes_in.recv_for(std::chrono::seconds(30), system_clock(), {}), std::optional<EyesSummary>(EyesSummary{1, true}));
}

TEST(FaceEngine, GoingAwayWaitsForTheRequestItIsRunningAndDropsTheQueuedOnes) {
  std::promise<void> loading;
  ModelLoader slow = [&](std::string_view name, std::span<const std::byte> bytes, std::span<const int> shape) {
    if (name == "Face") {
      loading.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return load_face_model(name, bytes, shape);
  };
  Image photo = testing::plain_photo();
  testing::plant(photo, 160, 160, 60, 60, false);
  auto [running_out, running_in] = make_channel<std::uint32_t>();
  auto [queued_out, queued_in] = make_channel<std::uint32_t>();
  {
    FaceEngine engine(testing::planted_models(), 1, system_clock(), slow);
    engine.count(FaceCountRequest{std::move(running_out), photo});
    engine.count(FaceCountRequest{std::move(queued_out), photo});
    loading.get_future().wait();
  }
  // The running count finished on the models before they went; the queued one never ran.
  EXPECT_EQ(running_in.try_recv(), 1u);
  EXPECT_EQ(queued_in.try_recv(), std::nullopt);
}

TEST(FaceEngine, ABuildWithoutFaceModelsAnswersNothing) {
  // This test program is built like the application: it carries the models of the build's
  // models folder, by default none.
#ifdef TARNWICK_CARRIES_FACE_MODELS
  EXPECT_TRUE(carried_face_models());
#else
  EXPECT_FALSE(carried_face_models());
  EXPECT_FALSE(carried_face_engine(system_clock()));
#endif
  EXPECT_FALSE(analyse_faces_with(nullptr));
}

TEST(FaceEngine, ThePeopleFilterCountsFacesThroughIt) {
  const tarnwick::testing::TempDir dir;
  // The scan reads JPEG files: each face is a 16 x 16 block of its colour code, which the
  // compression keeps close enough; the detector's neighbouring anchors in the block find the same
  // face again and are suppressed.
  Image photo = testing::plain_photo();
  for (auto [x, y] : {std::pair{160, 160}, std::pair{400, 400}, std::pair{560, 80}}) {
    testing::paint(photo, x - 64, y - 64, x + 64, y + 64, {25, 25, 0});
    testing::paint(photo, x, y, x + 16, y + 16, {testing::side_code(50), testing::side_code(50), 255});
  }
  const auto path = dir / "three.jpg";
  tarnwick::testing::write_bytes(path, tarnwick::testing::jpeg_of(photo, 100));

  AppState state;
  EXPECT_EQ(state.face_counter(path, FileKind::Jpeg), std::nullopt);
  install_face_engine(state, std::make_shared<FaceEngine>(testing::planted_models(), 2, system_clock()));
  EXPECT_EQ(state.face_counter(path, FileKind::Jpeg), 3u);
  install_face_engine(state, nullptr);
  EXPECT_FALSE(state.faces);
}

}  // namespace
}  // namespace tarnwick::face
