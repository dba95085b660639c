/*
 * Queues each kind of face request on one shared pool, with a deadline fixed at submission, so
 * time spent queued counts against the caller's wait. The tasks own their request and borrow the
 * engine's models, which is why the pool must end before the models do.
 */
#include "face/engine.h"


#include "face/measure.h"
#include "util/channel.h"
#include "util/cpu.h"

namespace tarnwick::face {

FaceEngine::FaceEngine(FaceModelBytes models, std::size_t threads, const Clock& clock, ModelLoader loader)
    : clock_(clock), models_(models, std::move(loader)), pool_(threads, clock) {}

void FaceEngine::analyse(FaceAnalysisRequest request) {
  // The lambda is mutable because it moves the request, with its reply sender, on to the measuring
  // code.
  pool_.submit(clock_.deadline_after(kAnalysisWait),
               [models = &models_, request = std::move(request)]() mutable { analyse_faces(*models, std::move(request)); });
}

void FaceEngine::summarise(FaceSummaryRequest request) {
  pool_.submit(clock_.deadline_after(kSummaryWait), [models = &models_, request = std::move(request)]() mutable {
    summarise_faces(*models, std::move(request));
  });
}

void FaceEngine::count(FaceCountRequest request) {
  pool_.submit(clock_.deadline_after(kCountWait),
               [models = &models_, request = std::move(request)]() mutable { count_faces(*models, std::move(request)); });
}

std::optional<std::uint32_t> FaceEngine::count_within_limit(Image photo) {
  auto [reply, answer] = make_channel<std::uint32_t>();
  count(FaceCountRequest{std::move(reply), std::move(photo)});
  // A request dropped unrun releases its sender, so this wait can end without a count.
  return answer.recv_for(kCountWait, clock_, {});
}

std::shared_ptr<FaceEngine> carried_face_engine(const Clock& clock) {
  auto models = carried_face_models();
  if (!models) return nullptr;
  return std::make_shared<FaceEngine>(*models, face_thread_count(usable_processors()), clock);
}

AnalyseFaces analyse_faces_with(std::shared_ptr<FaceEngine> engine) {
  if (!engine) return {};
  // The returned function shares ownership, so the engine lives as long as any copy of it.
  return [engine = std::move(engine)](FaceAnalysisRequest request) { engine->analyse(std::move(request)); };
}

}  // namespace tarnwick::face
