/*
 * Finds out whose studio a token opens with two GETs in a fixed order: the connection call gives
 * the workspace and a first gallery list, then the publish call replaces that list and switches
 * management on. Both answers pass through read_answer, which turns a broken body, bad JSON or an
 * unfitting record into one AppError. The first failure ends the work, and only a 404 of the
 * second call keeps what was read before it.
 */
#include "gallery/connection.h"

#include "gallery/record_reading.h"
#include "gallery/service.h"

namespace tarnwick::gallery {
using namespace reading;

namespace {

// The 2xx body of a call read by `read`; every way it can fail is a sentence for which
// is_unexpected_response holds (or kAnsweredLate for a body that came too slowly).
template <class Reader>
Result<ReadType<Reader>> read_answer(const http::Response& answer, Reader read) {
  // Tested before parsing, so that a body cut short is reported as a broken answer and not as bad
  // JSON.
  if (answer.body_error) return fail(AppError::msg(broken_answer(answer)));
  auto json = parse_json_strict(answer.body);
  if (!json) return fail(AppError::msg(unreadable_answer(json.error())));
  auto value = read(*json);
  if (!value) return fail(AppError::msg(unexpected_response(value.error())));
  return std::move(*value);
}

std::expected<ServiceConnection, JsonRead> read_connection(const Json& v) {
  if (auto ok = expect_object(v, "struct Connection"); !ok) return std::unexpected(ok.error());
  auto workspace = required(v, "workspace", read_workspace);
  if (!workspace) return std::unexpected(workspace.error());
  auto galleries = required(v, "galleries", read_gallery_list);
  if (!galleries) return std::unexpected(galleries.error());
  // manage starts false; fetch_connection raises it once the second answer has been read.
  return ServiceConnection{std::move(*workspace), std::move(*galleries), false};
}

std::expected<std::vector<Gallery>, JsonRead> read_list(const Json& v) {
  if (auto ok = expect_object(v, "struct List"); !ok) return std::unexpected(ok.error());
  return required(v, "galleries", read_gallery_list);
}

}  // namespace

Result<ServiceConnection> fetch_connection(const http::Client& client, std::string_view server, std::string_view token) {
  const http::Headers auth{http::bearer(token)};

  auto first = client.get(std::string(server) + "/api/lightroom/connect", auth);
  if (!first) return fail(AppError::msg(could_not_reach(first.error())));
  // Only this call gives 401 its own sentence; on the gallery list a 401 goes through
  // read_error_body like other refusals.
  if (first->status == 401) return fail(AppError::msg(std::string(kSignInEnded)));
  if (!first->success()) return fail(AppError::msg(read_error_body(*first)));
  auto connection = read_answer(*first, read_connection);
  if (!connection) return fail(connection.error());

  auto list = client.get(std::string(server) + "/api/publish/galleries", auth);
  if (!list) return fail(AppError::msg(could_not_reach(list.error())));
  // A service older than the gallery list: the connection's galleries stand, without management.
  if (list->status == 404) return connection;
  if (!list->success()) return fail(AppError::msg(read_error_body(*list)));
  auto galleries = read_answer(*list, read_list);
  if (!galleries) return fail(galleries.error());
  // The publish list replaces the first one whole; the two are not merged.
  connection->galleries = std::move(*galleries);
  connection->manage = true;
  return connection;
}

}  // namespace tarnwick::gallery
